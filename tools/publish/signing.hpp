#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vaelora::publish {

inline constexpr std::uint64_t DEFAULT_EXPIRY_SECONDS = 30ULL * 24 * 60 * 60;

// The release key as the publisher uses it: the private key read from its file, and how long the
// statements it signs stay valid.
struct Signer {
    std::string private_pem;
    std::uint64_t expires_in = DEFAULT_EXPIRY_SECONDS;
};

// Reads a private key file written by keygen. A key file that others than its owner may read is refused:
// whoever reads it can sign releases.
[[nodiscard]] std::expected<Signer, LauncherError> load_signer(const std::filesystem::path& key_file,
                                                               std::uint64_t expires_in);

// "30d", "12h", "90m", "45s" or plain seconds; at least one second.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_duration(std::string_view text);

// Writes a new key pair: the private key to `key_file` (mode 0600, never over an existing file) and the
// public key text, with a line break, to `key_file` + ".pub". Returns the public key text.
[[nodiscard]] std::expected<std::string, LauncherError> write_key_pair(const std::filesystem::path& key_file);

// The statement file vouching for `document` (its exact bytes), published now.
[[nodiscard]] std::expected<std::string, LauncherError> statement_file(const Signer& signer,
                                                                       std::string_view kind,
                                                                       std::string_view platform,
                                                                       std::string_view version,
                                                                       std::string_view document);

// "release.sig" beside manifest.json and "latest.sig" beside latest.json.
inline constexpr std::string_view RELEASE_STATEMENT_NAME = "release.sig";
inline constexpr std::string_view LAUNCHER_STATEMENT_NAME = "latest.sig";

// Renews the statements of what is published for a platform below `out` (the game release, the launcher
// update, whichever exist) with a new publishing time and expiry; no other file changes. Returns how many
// statements were written.
[[nodiscard]] std::expected<int, LauncherError> resign(const std::filesystem::path& out,
                                                       std::string_view platform, const Signer& signer);

}  // namespace vaelora::publish
