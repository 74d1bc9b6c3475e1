#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "net/fetch.hpp"
#include "net/http_client.hpp"

namespace vaelora {

// The newest launcher as the content server describes it (latest.json); the page gets it from the check
// and hands it back unchanged to the installation.
struct LauncherUpdate {
    std::string version;
    std::string installer_url;
    std::string installer_sha256;
    std::string released_at;
    std::optional<std::string> notes;

    friend bool operator==(const LauncherUpdate&, const LauncherUpdate&) = default;
};

// Reads the record by key (other keys ignored); `notes` may be missing or null. JSON kind on failure.
[[nodiscard]] std::expected<LauncherUpdate, LauncherError> launcher_update_from_json(const Json& value);
// The five members in order, an absent `notes` as null.
[[nodiscard]] Json to_json(const LauncherUpdate& update);

// The numbers of a version text: leading lower-case "v"s removed, split at ".", every piece that is not an
// unsigned 32-bit decimal (an optional "+" allowed) dropped. "1.2.0-beta" gives 1, 2.
[[nodiscard]] std::vector<std::uint32_t> parse_version(std::string_view text);
// True when `offered` is a later version than `current`, position by position, a missing position being 0.
[[nodiscard]] bool is_newer_version(std::string_view offered, std::string_view current);

// `base_url` + "/launcher-updates/" + the platform folder + "/latest.json".
[[nodiscard]] std::string launcher_update_url(std::string_view base_url);

// The largest latest.json read; the descriptor is a handful of short texts, held whole while read.
inline constexpr std::size_t MAX_LAUNCHER_UPDATE_BYTES = 1024 * 1024;

// Fetches the descriptor below `base_url` with the retrying fetch and returns it when it offers a version
// later than `current_version`; nothing when it does not or when none is published (404). A descriptor
// longer than MAX_LAUNCHER_UPDATE_BYTES or nested deeper than MAX_JSON_DEPTH is refused.
[[nodiscard]] std::expected<std::optional<LauncherUpdate>, LauncherError> check_launcher_update(
    const net::HttpClient& client, std::string_view base_url, std::string_view current_version,
    const RetryPolicy& retry = {});
// The same at several content addresses: the first that answers decides; a failure or a 404 moves on to
// the next (net/content_addresses.hpp), and only when every address answers 404 is none published.
[[nodiscard]] std::expected<std::optional<LauncherUpdate>, LauncherError> check_launcher_update(
    const net::HttpClient& client, const std::vector<std::string>& addresses,
    std::string_view current_version, const RetryPolicy& retry = {});

// Whether a failure is a 404: at one address, nothing published there.
[[nodiscard]] bool is_not_found(const LauncherError& error);

}  // namespace vaelora
