#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/remote.hpp"
#include "core/error.hpp"

// The last manifest fetched, kept beside the install state (never in the game's data folder) with the
// validators its server sent, so that the next check can ask "changed since?" and an unchanged release of a
// million files costs the server a 304 instead of the whole document. The copy never overrides the server:
// it is used only for a 304 that names no other ETag, and only when it reads back under the same strict
// rules; anything else means a full fetch.
//
// The file is the manifest's text as it was read, a line feed, then one line of JSON naming the address,
// the validators and the text's length; it is written to a temporary file while the manifest arrives and
// renamed into place once it was read completely.
namespace vaelora {

struct ManifestCopyTag {
    std::string url;
    std::string etag;
    std::string last_modified;
    std::uint64_t length = 0;
};

// The tag of the copy at `file` if it is one for `url` with at least one validator; nothing when the file is
// missing, damaged or for another address.
[[nodiscard]] std::optional<ManifestCopyTag> read_copy_tag(const std::filesystem::path& file,
                                                           std::string_view url);

// The manifest the copy holds, read by the rules of parse_manifest.
[[nodiscard]] std::expected<Manifest, LauncherError> read_manifest_copy(const std::filesystem::path& file,
                                                                        const ManifestCopyTag& tag,
                                                                        ManifestObserver* observer = nullptr);

// Writes a new copy beside `file` while the manifest arrives; nothing of it replaces `file` unless
// finish() succeeds. Every failure only means that no copy is kept.
class ManifestCopyWriter {
  public:
    explicit ManifestCopyWriter(std::filesystem::path file) : m_file(std::move(file)) {}
    ~ManifestCopyWriter() { abandon(); }
    ManifestCopyWriter(const ManifestCopyWriter&) = delete;
    ManifestCopyWriter& operator=(const ManifestCopyWriter&) = delete;

    void start();
    void write(std::string_view piece);
    // Appends the tag (its length is what was written) and renames the copy into place.
    void finish(ManifestCopyTag tag);
    void abandon();

    // What was written so far, read back from the start (nothing when the copy failed): lets a reader that
    // gave up on the text start over without asking the server again.
    struct Replay {
        Replay() = default;
        Replay(const Replay&) = delete;
        Replay& operator=(const Replay&) = delete;

        std::ifstream in;
        std::vector<char> buffer;
        bool failed = false;
        std::function<std::string_view()> next;
    };
    [[nodiscard]] std::unique_ptr<Replay> replay();

  private:
    [[nodiscard]] std::filesystem::path temporary() const;

    std::filesystem::path m_file;
    std::ofstream m_out;
    bool m_started = false;
    std::uint64_t m_written = 0;
};

// fetch_manifest with a copy at `copy_file` (see above): conditional when a usable copy exists, keeping a new
// copy when the server sends the manifest with a validator. Fetch and parse failures are fetch_manifest's.
[[nodiscard]] std::expected<Manifest, LauncherError> fetch_manifest(const net::HttpClient& client,
                                                                    std::string_view base_url,
                                                                    const std::filesystem::path& copy_file,
                                                                    ManifestObserver* observer = nullptr);

}  // namespace vaelora
