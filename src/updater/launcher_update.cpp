/*
 * Builds a LauncherUpdate from the published descriptor and decides whether it is worth offering.
 * The check fetches the text from the content addresses, parses it strictly, reads the record and
 * compares versions. A failed step ends the check with its own error, while an empty optional
 * means there is nothing to offer. The helpers for the URL, the record, the version and the 404
 * test keep no state and also serve signed_update.cpp.
 */
#include "updater/launcher_update.hpp"

#include <algorithm>
#include <charconv>

#include "core/build_config.hpp"
#include "net/content_addresses.hpp"

namespace vaelora {

std::expected<LauncherUpdate, LauncherError> launcher_update_from_json(const Json& value) {
    auto fields = record_fields(value, "struct LauncherUpdate",
                                {"version", "installer_url", "installer_sha256", "released_at", "notes"});
    if (!fields) {
        return std::unexpected(fields.error());
    }
    LauncherUpdate update;
    // This array, the names below and the key list given to record_fields share one order, so
    // index i means the same field in all three. Reordering one alone would put a text into the
    // wrong member. The optional notes comes after them, at index 4.
    std::string* required[] = {&update.version, &update.installer_url, &update.installer_sha256,
                               &update.released_at};
    const std::string_view names[] = {"version", "installer_url", "installer_sha256", "released_at"};
    for (std::size_t i = 0; i < std::size(required); ++i) {
        auto text = read_string((*fields)[i], names[i]);
        if (!text) {
            return std::unexpected(text.error());
        }
        *required[i] = std::move(*text);
    }
    auto notes = read_optional_string((*fields)[4], "notes");
    if (!notes) {
        return std::unexpected(notes.error());
    }
    update.notes = std::move(*notes);
    return update;
}

Json to_json(const LauncherUpdate& update) {
    Json out = Json::object();
    out["version"] = update.version;
    out["installer_url"] = update.installer_url;
    out["installer_sha256"] = update.installer_sha256;
    out["released_at"] = update.released_at;
    out["notes"] = update.notes ? Json(*update.notes) : Json(nullptr);
    return out;
}

// A dropped piece leaves no gap, so later numbers move up a position: "v1.x.3" gives 1, 3.
std::vector<std::uint32_t> parse_version(std::string_view text) {
    while (text.starts_with('v')) {
        text.remove_prefix(1);
    }
    std::vector<std::uint32_t> numbers;
    for (;;) {
        const auto dot = text.find('.');
        // Without a further dot the length is npos and the piece is the whole rest, so the last
        // number is still read before the loop returns.
        std::string_view piece = text.substr(0, dot);
        if (piece.starts_with('+')) {
            piece.remove_prefix(1);
        }
        std::uint32_t number = 0;
        const char* end = piece.data() + piece.size();
        // from_chars takes no sign for unsigned types and stops at anything but a digit or on overflow.
        auto [stop, error] = std::from_chars(piece.data(), end, number);
        // Reaching the end of the piece rules out "0-beta", where parsing stops at the "-"; the
        // error code rules out 4294967296, one past the 32-bit range.
        if (!piece.empty() && error == std::errc{} && stop == end) {
            numbers.push_back(number);
        }
        if (dot == std::string_view::npos) {
            return numbers;
        }
        text.remove_prefix(dot + 1);
    }
}

// The first differing position decides: 1.10 is later than 1.9 because 10 > 9, and 1.2 equals
// 1.2.0. An offered text without any number counts as all zeros and so is never later.
bool is_newer_version(std::string_view offered, std::string_view current) {
    const auto a = parse_version(offered);
    const auto b = parse_version(current);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::uint32_t x = i < a.size() ? a[i] : 0;
        const std::uint32_t y = i < b.size() ? b[i] : 0;
        if (x != y) {
            return x > y;
        }
    }
    return false;
}

std::string launcher_update_url(std::string_view base_url) {
    return std::string(base_url) + "/launcher-updates/" + std::string(OS_NAME) + "/latest.json";
}

bool is_not_found(const LauncherError& error) {
    const auto* status = std::get_if<StatusDetails>(&error.payload());
    return error.kind() == ErrorKind::network_status && status != nullptr && status->status == 404;
}

std::expected<std::optional<LauncherUpdate>, LauncherError> check_launcher_update(
    const net::HttpClient& client, std::string_view base_url, std::string_view current_version,
    const RetryPolicy& retry) {
    return check_launcher_update(client, std::vector<std::string>{std::string(base_url)}, current_version,
                                 retry);
}

std::expected<std::optional<LauncherUpdate>, LauncherError> check_launcher_update(
    const net::HttpClient& client, const std::vector<std::string>& addresses,
    std::string_view current_version, const RetryPolicy& retry) {
    const DocumentLimit limit{"latest.json", MAX_LAUNCHER_UPDATE_BYTES};
    // The inner fetch retries under the policy handed to the callback, not under the caller's own.
    auto text = from_first_answering(
        addresses,
        [&](const std::string& base_url, const RetryPolicy& policy) {
            const std::string url = launcher_update_url(base_url);
            return with_retry(
                "fetch launcher update", limit, [&] { return fetch_text(client, url, limit); }, policy);
        },
        retry);
    if (!text) {
        if (is_not_found(text.error())) {
            // No descriptor published: no update.
            return std::optional<LauncherUpdate>{};
        }
        return std::unexpected(text.error());
    }
    // Parsing starts after the address search has ended, so a malformed descriptor is returned as
    // an error and no further address is tried.
    auto document = parse_strict(*text);
    if (!document) {
        return std::unexpected(document.error());
    }
    auto update = launcher_update_from_json(*document);
    if (!update) {
        return std::unexpected(update.error());
    }
    if (!is_newer_version(update->version, current_version)) {
        return std::optional<LauncherUpdate>{};
    }
    return std::optional<LauncherUpdate>{std::move(*update)};
}

}  // namespace vaelora
