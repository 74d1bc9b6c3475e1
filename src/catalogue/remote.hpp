#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "catalogue/manifest_reader.hpp"
#include "core/error.hpp"
#include "core/file_entry.hpp"
#include "net/fetch.hpp"
#include "net/http_client.hpp"

// The two documents that describe the current release: version.txt and manifest.json.
namespace vaelora {

// base_url "/" OS_NAME "/version.txt" and ".../manifest.json".
[[nodiscard]] std::string version_url(std::string_view base_url);
[[nodiscard]] std::string manifest_url(std::string_view base_url);

// Leading and trailing Unicode White_Space removed; nothing else (a byte-order mark stays).
[[nodiscard]] std::string trim_white_space(std::string_view text);

// The largest version.txt read; the version is a short line, and the whole text is held while read.
inline constexpr std::size_t MAX_VERSION_BYTES = 4 * 1024;
// The largest manifest.json read, in decoded bytes: a small compressed body may decode to gigabytes.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 1024ULL * 1024 * 1024;

// Fetched with up to three attempts (net/fetch.hpp). The version is trimmed and never validated; a text
// longer than MAX_VERSION_BYTES is refused. The manifest is read while it arrives, never held whole, and
// refused once it passes MAX_MANIFEST_BYTES. Neither refusal is retried.
[[nodiscard]] std::expected<std::string, LauncherError> fetch_remote_version(const net::HttpClient& client,
                                                                             std::string_view base_url,
                                                                             const RetryPolicy& retry = {});
[[nodiscard]] std::expected<Manifest, LauncherError> fetch_manifest(const net::HttpClient& client,
                                                                    std::string_view base_url,
                                                                    ManifestObserver* observer = nullptr,
                                                                    const RetryPolicy& retry = {});

}  // namespace vaelora
