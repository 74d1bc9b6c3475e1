#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/file_entry.hpp"
#include "core/json.hpp"
#include "release_names.hpp"
#include "signing.hpp"

namespace vaelora::publish {

// One file of the folder being published: its manifest path and where it lies now.
struct SourceFile {
    std::string path;
    std::filesystem::path source;
};

// Every regular file below `input`, sorted by manifest path (byte order). Names the launcher could not
// install, links, other kinds of files, an empty folder and a missing game executable are refused; the
// error lists every refused name.
[[nodiscard]] std::expected<std::vector<SourceFile>, LauncherError> scan_release_folder(
    const std::filesystem::path& input, const PlatformRules& rules);

// The manifest's "hash": SHA-256 over one line per file, in manifest order, each line the path, a tab, the
// size in decimal, a tab, the digest, and a line feed ("path\tsize\tsha256\n"). Names never hold control
// characters, so the lines cannot be confused.
[[nodiscard]] std::string manifest_hash(const std::vector<FileEntry>& files);

// {"version", "generated_at", "hash", "files"}.
[[nodiscard]] Json manifest_json(const std::string& version, const std::string& generated_at,
                                 const std::vector<FileEntry>& files);

struct ReleaseOptions {
    std::filesystem::path input;
    std::string version;
    std::filesystem::path out;
    PlatformRules platform;
    unsigned jobs = 1;
    // After the new manifest is live, delete files below data/ that it does not list.
    bool prune = false;
    // Signs the release: release.sig is written after manifest.json and before version.txt.
    std::optional<Signer> signer = {};
};

struct ReleaseSummary {
    std::filesystem::path platform_dir;
    std::string hash;
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    std::size_t written = 0;
    std::size_t pruned = 0;
    std::size_t indexes_written = 0;
    std::size_t indexes_pruned = 0;
};

// Publishes the folder as the platform's current release below `out`:
//  1. every file is digested and copied to a temporary name beside its place in <platform>/data/ (in
//     parallel; a file already there with the same bytes is left alone). A failure here removes the
//     temporary files and leaves the published tree as it was;
//     Files of CHUNK_INDEX_MIN_FILE_SIZE and more are chunked as they are read, and their chunk indexes
//     written under temporary names in <platform>/index/ (one already there with the same bytes is kept);
//  2. the copies are renamed into place, then the indexes;
//  3. manifest.json is replaced (temporary file, rename);
//  4. with a signer, release.sig is replaced by a statement over manifest.json's bytes;
//  5. version.txt is replaced the same way, last: a launcher reads version.txt before manifest.json, so one
//     that sees the new version always gets the new manifest, whose files are all in place;
//  6. with `prune`, files of older releases that the manifest no longer lists are deleted, and the indexes
//     that no entry of the manifest names.
[[nodiscard]] std::expected<ReleaseSummary, LauncherError> publish_release(const ReleaseOptions& options);

// Refuses an output tree that overlaps the input folder (the publisher would read its own output).
[[nodiscard]] std::expected<void, LauncherError> check_separate(const std::filesystem::path& input,
                                                                const std::filesystem::path& out);

}  // namespace vaelora::publish
