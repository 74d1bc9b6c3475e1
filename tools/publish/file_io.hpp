#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vaelora::publish {

// What was read: the byte count and the SHA-256 of exactly those bytes.
struct FileDigest {
    std::uint64_t size = 0;
    std::string sha256;

    friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

// The name a file is written under before it is renamed into place: beside it, so the rename is atomic.
[[nodiscard]] std::filesystem::path temporary_path(const std::filesystem::path& target);

// Sees every byte read, in order, as it is digested (the chunker reads along, so each file is read once).
using ByteObserver = std::function<void(std::string_view bytes)>;

// Digest of a regular file (a link or anything else is refused).
[[nodiscard]] std::expected<FileDigest, LauncherError> hash_file(const std::filesystem::path& path,
                                                                 const ByteObserver& observe = {});

// Copies a regular file to `target` (created, must not exist), digesting the bytes as they pass, and makes
// the copy durable and readable by the web server (mode 0644). On failure the partial copy is removed.
[[nodiscard]] std::expected<FileDigest, LauncherError> copy_and_hash(const std::filesystem::path& source,
                                                                     const std::filesystem::path& target,
                                                                     const ByteObserver& observe = {});

// Writes `content` to a temporary file beside `target`, flushes it to disk and renames it over `target`,
// so a reader sees either the old file or the whole new one.
// `text` in the gzip format (best compression), for servers that send a document's compressed copy.
[[nodiscard]] std::expected<std::string, LauncherError> gzip_text(std::string_view text);

[[nodiscard]] std::expected<void, LauncherError> write_file_replacing(const std::filesystem::path& target,
                                                                      std::string_view content);

// Who may read a file written by write_new_file: its owner only (a signing key) or everyone (what the web
// server serves, a public key).
enum class Readers { owner_only, everyone };

// Creates `path`, which must not exist (a link there is not followed), writes all of `content` and flushes it
// to disk. On failure the file is removed again.
[[nodiscard]] std::expected<void, LauncherError> write_new_file(const std::filesystem::path& path,
                                                                std::string_view content, Readers readers);

// Whether anyone but the file's owner (and the system's administrators) may read it.
[[nodiscard]] std::expected<bool, LauncherError> readable_by_others(const std::filesystem::path& path);

// Renames over `target` (flush the folder afterwards with sync_folder for durability).
[[nodiscard]] std::expected<void, LauncherError> rename_into_place(const std::filesystem::path& from,
                                                                   const std::filesystem::path& target);

// Flushes a folder's entries (renames done in it) to disk.
[[nodiscard]] std::expected<void, LauncherError> sync_folder(const std::filesystem::path& folder);

// An exclusive lock on a file, held while the object lives; a second publisher fails at once.
class TreeLock {
  public:
    [[nodiscard]] static std::expected<TreeLock, LauncherError> acquire(
        const std::filesystem::path& lock_file);
    TreeLock(TreeLock&& other) noexcept;
    TreeLock& operator=(TreeLock&&) = delete;
    TreeLock(const TreeLock&) = delete;
    TreeLock& operator=(const TreeLock&) = delete;
    ~TreeLock();

  private:
    // A descriptor on POSIX, a HANDLE on Windows.
    explicit TreeLock(std::intptr_t handle) : m_handle(handle) {}
    std::intptr_t m_handle;
};

}  // namespace vaelora::publish
