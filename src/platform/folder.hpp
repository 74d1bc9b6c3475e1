#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/file_access.hpp"
#include "platform/files.hpp"

// The data folder as other programs leave it: folders and files reached one real name at a time below a
// folder held open, so that a link planted in place of a folder or a file is never followed, and a named
// pipe or socket never blocks an open (posix/, windows/).
namespace vaelora::platform {

class Folder;

// An open file; closed with the object.
class File {
  public:
    // Opens an existing file for reading, links followed, without blocking on a named pipe; anything but a
    // regular file is an IO error.
    [[nodiscard]] static std::expected<File, LauncherError> open_for_reading(
        const std::filesystem::path& path);

    // The same for a file that must be one itself: a link at `path` is refused, never followed (a name
    // found to be a regular file is still one when it is read).
    [[nodiscard]] static std::expected<File, LauncherError> open_regular_for_reading(
        const std::filesystem::path& path);
    // Creates `path` for writing; it must not exist (a link there is not written through). Whoever
    // `readers` names may read it, whatever this process's defaults for new files are (file_access.cpp).
    [[nodiscard]] static std::expected<File, LauncherError> create_new(const std::filesystem::path& path,
                                                                       Readers readers);

    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Length when the file was opened.
    [[nodiscard]] std::uint64_t size() const { return m_size; }
    // Up to buffer.size() bytes from the current position; 0 at the end.
    [[nodiscard]] std::expected<std::size_t, LauncherError> read(std::span<std::byte> buffer);
    // All of `data` at the end of the file.
    [[nodiscard]] std::expected<void, LauncherError> write(std::span<const std::byte> data);
    // Empties the file.
    [[nodiscard]] std::expected<void, LauncherError> truncate();
    // Up to buffer.size() bytes from `offset`, without using or moving the reading position; 0 at the end.
    [[nodiscard]] std::expected<std::size_t, LauncherError> read_at(std::uint64_t offset,
                                                                    std::span<std::byte> buffer);
    // Cuts the file to its first `length` bytes (never longer); later writes still go to its end.
    [[nodiscard]] std::expected<void, LauncherError> truncate_to(std::uint64_t length);
    // The alignment (of the memory, the file's length and the length written) that write_direct needs for
    // this file, or 0 where the system offers no writing past its file cache for it.
    [[nodiscard]] std::size_t direct_alignment() const;
    // All of `data` at the end of the file, straight to the disk without passing through the system's file
    // cache, where direct_alignment() allows it (data, its length and the file's length all multiples of
    // it); otherwise an ordinary write. Once the system refused such a write, whatever the reason, the
    // file's later writes are all ordinary, so a failure surfaces exactly as an ordinary write reports it.
    [[nodiscard]] std::expected<void, LauncherError> write_direct(std::span<const std::byte> data);
    // Asks the system to start writing the bytes from `offset` to the end to the disk now, without waiting
    // for them (where it offers that; elsewhere nothing): a later flush then finds little left to write.
    void start_write_back(std::uint64_t offset);
    // Forces what was written to the disk where the system keeps that per file (Windows), through this
    // handle; elsewhere flush_to_disk flushes whole file systems later and this does nothing.
    [[nodiscard]] std::expected<void, LauncherError> flush_per_file();
    // Forces what was written through this handle to the disk now, on every system (for a writer that
    // makes each file durable before it renames it, rather than waiting for flush_to_disk).
    [[nodiscard]] std::expected<void, LauncherError> flush();
    // Closes now, so that a failure the system reports only here is seen.
    [[nodiscard]] std::expected<void, LauncherError> close();
    // The last failed write found the disk (or the user's quota) full.
    [[nodiscard]] bool disk_full() const { return m_disk_full; }

  private:
    friend class Folder;
    File() = default;
    // Both ways of opening for reading (per system); with `from`, `path` is one name in that folder, which
    // is reached through the folder held rather than by its path again.
    static std::expected<File, LauncherError> open_reading(const std::filesystem::path& path,
                                                           bool follow_links, const Folder* from = nullptr);
    // Closes a native handle, ignoring failures (per system).
    static void release(std::intptr_t native) noexcept;
    std::string m_where;  // the path, for messages
    std::uint64_t m_size = 0;
    bool m_disk_full = false;
    bool m_direct = false;          // writes bypass the file cache now (posix: O_DIRECT is set)
    bool m_direct_refused = false;  // a write past the cache failed once: the file is written as usual
    std::intptr_t m_native = -1;    // the descriptor, or the HANDLE on Windows
};

// Whether a sub-folder reached through a link (a symbolic link, a junction) is entered.
enum class FolderLinks {
    refuse,  // walks of the data folder: only what is really below it
    follow,  // the way to a file being installed: a folder the player moved elsewhere and linked back
};

// What tells one folder from another on this computer (device and node; volume and file index).
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t node = 0;
    bool operator==(const FolderIdentity&) const = default;
};

// A folder held open; every name below is one component, taken as it is (no separator inside).
class Folder {
  public:
    // Opens `path` as configured (links in it followed: the install location is the player's choice).
    [[nodiscard]] static std::expected<Folder, LauncherError> open(const std::filesystem::path& path);

    ~Folder();
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

    // The identity of the folder held; nothing when it cannot be read.
    [[nodiscard]] std::optional<FolderIdentity> identity() const;
    // The identity of the folder `path` names now, links followed as open() and make_folder() follow them;
    // nothing when it names no folder or cannot be examined. Equal to identity() of a folder held open
    // while its path still leads to it, not after it was moved away, removed or replaced.
    [[nodiscard]] static std::optional<FolderIdentity> identity_at(const std::filesystem::path& path);

    // The sub-folder `name` when it is a folder (with `follow`, also a link to one); nothing when it is
    // missing, a link that is not followed or anything else. Other failures to open it are IO errors.
    [[nodiscard]] std::expected<std::optional<Folder>, LauncherError> open_folder(
        std::string_view name, FolderLinks links = FolderLinks::refuse) const;
    // The same with links to folders followed, creating the folder when it is missing; a file or anything
    // else in its place is an IO error.
    [[nodiscard]] std::expected<Folder, LauncherError> make_folder(std::string_view name) const;

    // The entries, typed without following links; any failure to list or to type an entry is an IO error.
    [[nodiscard]] std::expected<std::vector<FolderEntry>, LauncherError> list() const;

    // Removes the entry `name` itself unless it is a folder (a link goes, never its target); a read-only
    // file goes too. False when nothing was removed.
    bool remove_file(std::string_view name) const;
    // Renames `from` over `to`, both entries of this folder; a link at `to` is replaced, not its target.
    [[nodiscard]] std::expected<void, LauncherError> rename(std::string_view from, std::string_view to) const;

    // Opens the regular file `name` for reading and appending without following a link and without
    // blocking. Nothing when there is none; a link, pipe, socket or device there, or a file with more than
    // one name (a hard link: appending would change the other file too), is removed first, so the caller
    // starts afresh.
    [[nodiscard]] std::expected<std::optional<File>, LauncherError> open_existing_file(
        std::string_view name) const;
    // Creates `name` empty and new, after removing whatever lies there (never writing through it).
    [[nodiscard]] std::expected<File, LauncherError> create_file(std::string_view name) const;
    // Opens the file `name` for reading as File::open_for_reading opens a path (a link at the name
    // followed), without finding this folder by its path again.
    [[nodiscard]] std::expected<File, LauncherError> open_file_for_reading(std::string_view name) const;

  private:
    friend class File;
    Folder() = default;
    static void release(int fd) noexcept;
    [[nodiscard]] std::filesystem::path child(std::string_view name) const;
    std::filesystem::path m_path;
    int m_fd = -1;  // where the system has folder descriptors
};

// Forces everything written into `folders` to the disk before the caller records it as done: each file
// system holding one of them is flushed once, whichever job wrote there (links followed, so a folder moved
// to another disk is covered). A folder that cannot be opened holds nothing to flush and is passed over.
// Where the system flushes per file (Windows), File::flush_per_file did it when each file was complete.
struct FlushFailure {
    LauncherError error;
    bool disk_full = false;  // the disk (or the user's quota) had no room for what was written
};
[[nodiscard]] std::expected<void, FlushFailure> flush_to_disk(
    const std::vector<std::filesystem::path>& folders);

// A name as the file system compares it: unchanged where letter case matters, folded where it does not.
[[nodiscard]] std::string name_key(std::string_view name);

}  // namespace vaelora::platform
