#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "catalogue/remote.hpp"
#include "core/error.hpp"

// The last manifest fetched, kept beside the install state (never in the game's data folder) with the
// validators its server sent, so that the next check can ask "changed since?" and an unchanged release of a
// million files costs the server a 304 instead of the whole document. The copy never overrides the server:
// it is used only for a 304 that names no other ETag, and only when it reads back under the same strict
// rules; anything else means a full fetch. A server may answer 304 for a changed manifest (a deploy that
// kept file times, two publishes within one second), so the copy also stands only for the release that
// version.txt names at this check.
//
// The file is the manifest's text as it was read, a line feed, then one line of JSON naming the address,
// the validators, the manifest's version, the text's SHA-256 and its length; it is written to a temporary
// file of its own while the manifest arrives and renamed into place once it was read completely.
namespace vaelora {

struct ManifestCopyTag {
    std::string url;
    std::string etag;
    std::string last_modified;
    // The manifest's "version".
    std::string version;
    // Of the text: a copy damaged on the disk reads as no copy.
    std::string sha256;
    std::uint64_t length = 0;
};

// How a check uses the copy.
struct ManifestCopyUse {
    // Empty: no copy is kept and the manifest is always fetched whole.
    std::filesystem::path file;
    // The version just read from version.txt: a copy of any other release is not asked about.
    std::string version;
    // False: fetched whole whatever the copy holds (a repair trusts nothing stored); the copy is renewed.
    bool conditional = true;
};

// The tag of the copy at `file` if it is one for `url` with at least one validator; nothing when the file is
// missing, damaged or for another address.
[[nodiscard]] std::optional<ManifestCopyTag> read_copy_tag(const std::filesystem::path& file,
                                                           std::string_view url);
// The same for a copy of any of `urls` (addresses serving the same tree).
[[nodiscard]] std::optional<ManifestCopyTag> read_copy_tag(const std::filesystem::path& file,
                                                           std::span<const std::string> urls);

// The manifest the copy holds, read by the rules of parse_manifest; IO when the text is not the one the tag
// was written for.
[[nodiscard]] std::expected<Manifest, LauncherError> read_manifest_copy(const std::filesystem::path& file,
                                                                        const ManifestCopyTag& tag,
                                                                        ManifestObserver* observer = nullptr);

// fetch_manifest with a copy (see above): conditional when a usable copy of `copy.version` exists and
// `copy.conditional`, keeping a new copy when the server sends the manifest with a validator. Fetch and parse
// failures are fetch_manifest's; over MAX_MANIFEST_BYTES nothing is kept.
[[nodiscard]] std::expected<Manifest, LauncherError> fetch_manifest(const net::HttpClient& client,
                                                                    std::string_view base_url,
                                                                    const ManifestCopyUse& copy,
                                                                    ManifestObserver* observer = nullptr,
                                                                    const RetryPolicy& retry = {});

// Deletes the copy at `file`, so that the next check fetches the manifest whole: for a copy found wrong
// after it was used (a file it lists failed its digest once downloaded). Never fails.
void forget_manifest_copy(const std::filesystem::path& file);

}  // namespace vaelora
