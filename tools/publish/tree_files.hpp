#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/file_access.hpp"
#include "platform/file_lock.hpp"

// The publisher's file operations, on the platform layer: what it writes into the content server's tree is
// readable by the web server, durable before it is renamed into place, and never half-written at its name.
namespace vaelora::publish {

// What was read: the byte count and the SHA-256 of exactly those bytes.
struct FileDigest {
    std::uint64_t size = 0;
    std::string sha256;

    friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

// The name a file is written under before it is renamed into place: beside it, so the rename is atomic,
// and unique, so two writers never share one.
[[nodiscard]] std::filesystem::path temporary_path(const std::filesystem::path& target);

// Sees every byte read, in order, as it is digested (the chunker reads along, so each file is read once).
using ByteObserver = std::function<void(std::string_view bytes)>;

// Digest of a regular file (a link or anything else is refused).
[[nodiscard]] std::expected<FileDigest, LauncherError> hash_file(const std::filesystem::path& path,
                                                                 const ByteObserver& observe = {});

// Copies a regular file to `target` (created, must not exist), digesting the bytes as they pass, and makes
// the copy durable and readable by the web server. On failure the partial copy is removed.
[[nodiscard]] std::expected<FileDigest, LauncherError> copy_and_hash(const std::filesystem::path& source,
                                                                     const std::filesystem::path& target,
                                                                     const ByteObserver& observe = {});

// Creates `path`, which must not exist (a link there is not followed), writes all of `content` and flushes it
// to disk. On failure the file is removed again.
[[nodiscard]] std::expected<void, LauncherError> write_new_file(const std::filesystem::path& path,
                                                                std::string_view content,
                                                                platform::Readers readers);

// Writes `content` to a temporary file beside `target`, flushes it to disk and renames it over `target`,
// so a reader sees either the old file or the whole new one; the rename is on the disk when this returns.
[[nodiscard]] std::expected<void, LauncherError> write_file_replacing(const std::filesystem::path& target,
                                                                      std::string_view content);

// The publisher's lock on an output tree, held while the value lives: a second publisher fails at once.
[[nodiscard]] std::expected<platform::FileLock, LauncherError> lock_tree(const std::filesystem::path& out);
// Creates `folder` (below the output tree `out`, which it creates too when missing), then locks the tree.
[[nodiscard]] std::expected<platform::FileLock, LauncherError> create_and_lock(
    const std::filesystem::path& out, const std::filesystem::path& folder);

}  // namespace vaelora::publish
