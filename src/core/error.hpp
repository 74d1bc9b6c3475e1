/*
 * Describes a failure as a kind plus the details that kind carries, held in a variant. Values come
 * from the static factories, are read through accessors and are rendered by code(), message() and
 * to_json(). No member changes the kind or the payload separately, so the pairing a factory chose
 * stays intact. The detail types define equality so that whole errors can be compared.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/json.hpp"

namespace vaelora {

// The one error type of the back end. The order of the kinds is the order of the codes the page sees.
enum class ErrorKind : std::uint8_t {
    network_timeout,
    network_connect,
    network_tls,
    network_status,
    network_other,
    io,
    json,
    hash_mismatch,
    cancelled,
    game_not_found,
    game_already_running,
    download_in_progress,
    download_failures,
    other,
};

// Holds no data, so two of these are equal and errors of such kinds differ by kind alone.
struct NoDetails {
    friend bool operator==(const NoDetails&, const NoDetails&) = default;
};
// Shared by several kinds; the kind decides which prefix, if there is one, message() puts before
// the text.
struct TextDetails {
    std::string text;
    friend bool operator==(const TextDetails&, const TextDetails&) = default;
};
struct StatusDetails {
    std::uint16_t status = 0;
    std::string url;
    friend bool operator==(const StatusDetails&, const StatusDetails&) = default;
};
struct HashMismatchDetails {
    std::string path;
    std::string expected;
    std::string got;
    friend bool operator==(const HashMismatchDetails&, const HashMismatchDetails&) = default;
};
struct PathDetails {
    std::string path;
    friend bool operator==(const PathDetails&, const PathDetails&) = default;
};
// With a count of 3 and "a.bin" as first, message() gives "3 file(s) failed: a.bin".
struct FailureCountDetails {
    std::size_t count = 0;
    std::string first;
    friend bool operator==(const FailureCountDetails&, const FailureCountDetails&) = default;
};

class LauncherError {
  public:
    using Payload = std::variant<NoDetails, TextDetails, StatusDetails, HashMismatchDetails, PathDetails,
                                 FailureCountDetails>;

    [[nodiscard]] static LauncherError network_timeout();
    [[nodiscard]] static LauncherError network_connect(std::string text);
    [[nodiscard]] static LauncherError network_tls(std::string text);
    [[nodiscard]] static LauncherError network_status(std::uint16_t status, std::string url);
    [[nodiscard]] static LauncherError network_other(std::string text);
    [[nodiscard]] static LauncherError io(std::string text);
    [[nodiscard]] static LauncherError json(std::string text);
    [[nodiscard]] static LauncherError hash_mismatch(std::string path, std::string expected, std::string got);
    [[nodiscard]] static LauncherError cancelled();
    [[nodiscard]] static LauncherError game_not_found(std::string path);
    [[nodiscard]] static LauncherError game_already_running();
    [[nodiscard]] static LauncherError download_in_progress();
    [[nodiscard]] static LauncherError download_failures(std::size_t count, std::string first);
    [[nodiscard]] static LauncherError other(std::string text);

    // An operating-system I/O failure: the system's message with its error number.
    [[nodiscard]] static LauncherError from_io(const std::error_code& ec);
    [[nodiscard]] static LauncherError from_io(const std::error_code& ec, std::string_view context);
    // The current errno, as left by a failed system call.
    [[nodiscard]] static LauncherError from_errno(std::string_view context = {});

    [[nodiscard]] ErrorKind kind() const { return m_kind; }
    // The reference points into this error and must not outlive it.
    [[nodiscard]] const Payload& payload() const { return m_payload; }
    // Views a constant string, so the result stays valid after the error is gone.
    [[nodiscard]] std::string_view code() const;
    [[nodiscard]] std::string message() const;
    // {"code", "message", "data"}: what a failed command hands to the page.
    [[nodiscard]] Json to_json() const;

    // Compares kind and payload: two io errors with different texts are unequal.
    friend bool operator==(const LauncherError&, const LauncherError&) = default;

  private:
    // Does not check the pairing: message() would throw if, say, ErrorKind::io came with
    // NoDetails. Being private, it leaves that choice to the factories.
    LauncherError(ErrorKind kind, Payload payload) : m_kind(kind), m_payload(std::move(payload)) {}

    ErrorKind m_kind;
    Payload m_payload;
};

}  // namespace vaelora
