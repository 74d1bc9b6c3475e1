#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/manifest_files.hpp"
#include "core/error.hpp"
#include "core/file_entry.hpp"
#include "net/fetch.hpp"
#include "net/http_client.hpp"

// The two documents that describe the current release: version.txt and manifest.json.
namespace vaelora {

struct Manifest {
    std::string version;
    std::string generated_at;
    std::string hash;
    ManifestFiles files;

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Told about a manifest's entries while it is read, so that work on them can start before the whole text has
// arrived: restart() when a reading begins (whatever was told before is void: the text is read again from its
// start), then entries() with the records read so far, each time some ENTRIES_PER_REPORT more entries are
// complete. Called on the reading thread; nothing told counts unless the reading succeeds.
class ManifestObserver {
  public:
    static constexpr std::size_t ENTRIES_PER_REPORT = 1024;

    virtual ~ManifestObserver() = default;
    virtual void restart() = 0;
    virtual void entries(const ManifestFiles& files) = 0;
};

// base_url "/" OS_NAME "/version.txt" and ".../manifest.json".
[[nodiscard]] std::string version_url(std::string_view base_url);
[[nodiscard]] std::string manifest_url(std::string_view base_url);

// Leading and trailing Unicode White_Space removed; nothing else (a byte-order mark stays).
[[nodiscard]] std::string trim_white_space(std::string_view text);

// The largest version.txt read; the version is a short line, and the whole text is held while read.
inline constexpr std::size_t MAX_VERSION_BYTES = 4 * 1024;
// The largest manifest.json read, in decoded bytes: a small compressed body may decode to gigabytes.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 1024ULL * 1024 * 1024;

// Reads manifest.json strictly: every key required, a repeated key, a wrong type, a fractional or
// negative size, anything after the document, a leading byte-order mark or nesting deeper than
// MAX_JSON_DEPTH are JSON errors. A record may also be written as an array of its values in field order.
[[nodiscard]] std::expected<Manifest, LauncherError> parse_manifest(std::string_view text);
// The same over text that arrives in pieces: `next_piece` yields each in turn (blocking as it must, each
// valid until the next call), an empty piece at the end. Nothing but the current piece and the records is
// held.
[[nodiscard]] std::expected<Manifest, LauncherError> read_manifest(
    std::function<std::string_view()> next_piece, ManifestObserver* observer = nullptr);

// The same records by a quicker route that takes the text only in its plain form (sizes as plain unsigned
// integers, no surrogate escapes, no error of any kind): nothing when the text needs read_manifest, which
// must then read it from its start. Whatever it returns, read_manifest returns for the same text.
[[nodiscard]] std::optional<Manifest> read_plain_manifest(const std::function<std::string_view()>& next_piece,
                                                          ManifestObserver* observer = nullptr);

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
