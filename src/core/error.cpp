/*
 * Builds errors and renders them for the page. The factories pair a kind with the payload its
 * message needs, and the from_io and from_errno helpers reduce system failures to the io kind.
 * code() looks the kind up in a table, message() composes readable text from kind and payload, and
 * to_json() bundles both with the payload's parts. Because message() fetches the payload by the
 * type its kind implies, a factory that paired them differently would make it throw.
 */
#include "core/error.hpp"

#include <array>
#include <cerrno>

#include "core/json.hpp"

namespace vaelora {

namespace {

// Indexed by the numeric value of ErrorKind, so both lists must keep the same order and length: io
// has the value 5 and finds "IO". A new kind needs its code at the same place here, or code()
// returns a neighbour's text or reads past the end.
constexpr std::array<std::string_view, 14> CODES = {
    "NETWORK_TIMEOUT",
    "NETWORK_CONNECT",
    "NETWORK_TLS",
    "NETWORK_STATUS",
    "NETWORK_OTHER",
    "IO",
    "JSON",
    "HASH_MISMATCH",
    "CANCELLED",
    "GAME_NOT_FOUND",
    "GAME_ALREADY_RUNNING",
    "DOWNLOAD_IN_PROGRESS",
    "DOWNLOAD_FAILURES",
    "OTHER",
};

// Throws std::bad_variant_access for a payload other than TextDetails, so call it only for kinds
// whose factory stores text. The reference lives as long as the payload.
const std::string& text_of(const LauncherError::Payload& payload) {
    return std::get<TextDetails>(payload).text;
}

}  // namespace

LauncherError LauncherError::network_timeout() {
    return {ErrorKind::network_timeout, NoDetails{}};
}
LauncherError LauncherError::network_connect(std::string text) {
    return {ErrorKind::network_connect, TextDetails{std::move(text)}};
}
LauncherError LauncherError::network_tls(std::string text) {
    return {ErrorKind::network_tls, TextDetails{std::move(text)}};
}
LauncherError LauncherError::network_status(std::uint16_t status, std::string url) {
    return {ErrorKind::network_status, StatusDetails{status, std::move(url)}};
}
LauncherError LauncherError::network_other(std::string text) {
    return {ErrorKind::network_other, TextDetails{std::move(text)}};
}
LauncherError LauncherError::io(std::string text) {
    return {ErrorKind::io, TextDetails{std::move(text)}};
}
LauncherError LauncherError::json(std::string text) {
    return {ErrorKind::json, TextDetails{std::move(text)}};
}
// Only the path appears in message(); the expected and found hashes reach the page through the
// data of to_json().
LauncherError LauncherError::hash_mismatch(std::string path, std::string expected, std::string got) {
    return {ErrorKind::hash_mismatch,
            HashMismatchDetails{std::move(path), std::move(expected), std::move(got)}};
}
LauncherError LauncherError::cancelled() {
    return {ErrorKind::cancelled, NoDetails{}};
}
LauncherError LauncherError::game_not_found(std::string path) {
    return {ErrorKind::game_not_found, PathDetails{std::move(path)}};
}
LauncherError LauncherError::game_already_running() {
    return {ErrorKind::game_already_running, NoDetails{}};
}
LauncherError LauncherError::download_in_progress() {
    return {ErrorKind::download_in_progress, NoDetails{}};
}
LauncherError LauncherError::download_failures(std::size_t count, std::string first) {
    return {ErrorKind::download_failures, FailureCountDetails{count, std::move(first)}};
}
LauncherError LauncherError::other(std::string text) {
    return {ErrorKind::other, TextDetails{std::move(text)}};
}

LauncherError LauncherError::from_io(const std::error_code& ec) {
    return io(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

LauncherError LauncherError::from_io(const std::error_code& ec, std::string_view context) {
    // Without this branch an empty context would leave a leading ": " before the system's message.
    if (context.empty()) {
        return from_io(ec);
    }
    return io(std::string(context) + ": " + ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

// Reads errno at once, so call it straight after the failed call: a library call in between may
// overwrite the value.
LauncherError LauncherError::from_errno(std::string_view context) {
    return from_io(std::error_code(errno, std::generic_category()), context);
}

std::string_view LauncherError::code() const {
    return CODES[static_cast<std::size_t>(m_kind)];
}

std::string LauncherError::message() const {
    // There is no default case, so a compiler that warns about unhandled enumerators can point at
    // a kind added without a message.
    switch (m_kind) {
        case ErrorKind::network_timeout:
            return "Network timeout";
        case ErrorKind::network_connect:
            return "DNS/connection error: " + text_of(m_payload);
        case ErrorKind::network_tls:
            return "TLS error: " + text_of(m_payload);
        case ErrorKind::network_status: {
            const auto& d = std::get<StatusDetails>(m_payload);
            return "HTTP " + std::to_string(d.status) + " for " + d.url;
        }
        case ErrorKind::network_other:
            return "Network error: " + text_of(m_payload);
        case ErrorKind::io:
            return "IO error: " + text_of(m_payload);
        case ErrorKind::json:
            return "JSON parse error: " + text_of(m_payload);
        case ErrorKind::hash_mismatch:
            return "Hash mismatch for " + std::get<HashMismatchDetails>(m_payload).path;
        case ErrorKind::cancelled:
            return "Task cancelled";
        case ErrorKind::game_not_found:
            return "Game executable not found: " + std::get<PathDetails>(m_payload).path;
        case ErrorKind::game_already_running:
            return "Game already running";
        case ErrorKind::download_in_progress:
            return "Download already in progress";
        case ErrorKind::download_failures: {
            const auto& d = std::get<FailureCountDetails>(m_payload);
            return std::to_string(d.count) + " file(s) failed: " + d.first;
        }
        case ErrorKind::other:
            return text_of(m_payload);
    }
    // Reached only when m_kind holds none of the values listed above.
    return {};
}

Json LauncherError::to_json() const {
    // Stays null for errors without details and for those with plain text, whose words message()
    // already contains.
    Json data = nullptr;
    if (const auto* s = std::get_if<StatusDetails>(&m_payload)) {
        // A braced list of pairs that each start with a string becomes a JSON object, not an array
        // of arrays.
        data = {{"status", s->status}, {"url", s->url}};
    } else if (const auto* h = std::get_if<HashMismatchDetails>(&m_payload)) {
        data = {{"path", h->path}, {"expected", h->expected}, {"got", h->got}};
    } else if (const auto* p = std::get_if<PathDetails>(&m_payload)) {
        data = {{"path", p->path}};
    } else if (const auto* f = std::get_if<FailureCountDetails>(&m_payload)) {
        data = {{"count", f->count}, {"first", f->first}};
    }
    Json out = Json::object();
    out["code"] = code();
    out["message"] = message();
    out["data"] = std::move(data);
    return out;
}

}  // namespace vaelora
