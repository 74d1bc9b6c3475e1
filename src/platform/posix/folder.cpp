#include "platform/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace vaelora::platform {

namespace {

LauncherError failure(int code, const std::string& context) {
    return LauncherError::from_io(std::error_code(code, std::generic_category()), context);
}

// The failure of the call just made: errno is read before the message is built.
template <class Text>
LauncherError last_failure(Text&& make_context) {
    const int code = errno;
    return failure(code, make_context());
}

void close_quietly(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

int native(std::intptr_t fd) {
    return static_cast<int>(fd);
}

// Writes `data` whole; 0, or the error number (ENOSPC for a write that took nothing) with `data` left
// holding what was not written.
int write_fully(int fd, std::span<const std::byte>& data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return written < 0 ? errno : ENOSPC;
        }
        data = data.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

// Turns writing past the file cache on or off; false where the system refuses.
bool set_direct(int fd, bool on) {
#ifdef O_DIRECT
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT) == 0;
#else
    return !on;
#endif
}

}  // namespace

// Without `from`, AT_FDCWD gives the path its usual meaning. O_NOFOLLOW concerns the last
// component only; links earlier in the path are still followed.
std::expected<File, LauncherError> File::open_reading(const std::filesystem::path& path, bool follow_links,
                                                      const Folder* from) {
    File file;
    file.m_where = path_text(from != nullptr ? from->m_path / path : path);
    // Non-blocking, so that a pipe put where a file was expected fails the check instead of waiting for
    // a writer; regular files ignore the flag.
    const int fd = ::openat(from != nullptr ? from->m_fd : AT_FDCWD, path.c_str(),
                            O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        return std::unexpected(last_failure([&] { return "cannot open " + file.m_where; }));
    }
    // Owned from here on: the error returns below close the descriptor through the destructor of
    // `file`.
    file.m_native = fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::unexpected(last_failure([&] { return "cannot examine " + file.m_where; }));
    }
    // Tested on the open descriptor, so the answer holds for the very file that is read later.
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(LauncherError::io(file.m_where + " is not a regular file"));
    }
    file.m_size = static_cast<std::uint64_t>(info.st_size);
    return file;
}

void File::release(std::intptr_t native) noexcept {
    close_quietly(static_cast<int>(native));
}

// May return fewer bytes than asked before the end of the file; only 0 for a non-empty buffer
// means the end.
std::expected<std::size_t, LauncherError> File::read(std::span<std::byte> buffer) {
    for (;;) {
        const ssize_t got = ::read(native(m_native), buffer.data(), buffer.size());
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            return std::unexpected(last_failure([&] { return "cannot read " + m_where; }));
        }
    }
}

std::expected<void, LauncherError> File::write(std::span<const std::byte> data) {
    if (m_direct) {
        if (!set_direct(native(m_native), false)) {
            return std::unexpected(last_failure([&] { return "cannot write " + m_where; }));
        }
        m_direct = false;
    }
    if (const int code = write_fully(native(m_native), data); code != 0) {
        m_disk_full = code == ENOSPC || code == EDQUOT;
        return std::unexpected(failure(code, "cannot write " + m_where));
    }
    return {};
}

std::expected<void, LauncherError> File::truncate() {
    // Shortening does not move the position. Without the seek, a write at the old position would
    // leave a gap of zeros before it, unless the file is in append mode.
    if (::ftruncate(native(m_native), 0) != 0 || ::lseek(native(m_native), 0, SEEK_SET) != 0) {
        return std::unexpected(last_failure([&] { return "cannot empty " + m_where; }));
    }
    m_size = 0;
    return {};
}

// pread takes its own offset, so calls to read go on where they were.
std::expected<std::size_t, LauncherError> File::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
    for (;;) {
        const ssize_t got =
            ::pread(native(m_native), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            return std::unexpected(last_failure([&] { return "cannot read " + m_where; }));
        }
    }
}

std::expected<void, LauncherError> File::truncate_to(std::uint64_t length) {
    // ftruncate would lengthen the file with zeros. The bound is the length recorded at opening or
    // by the last cut, which write does not raise: opened at 500 bytes, a file can be cut to 500
    // or less.
    if (length > m_size) {
        return std::unexpected(LauncherError::io("cannot cut " + m_where + " beyond its length"));
    }
    // The position stays where it was. Files from open_existing_file and create_file are in append
    // mode, so their next write goes to the new end.
    if (::ftruncate(native(m_native), static_cast<off_t>(length)) != 0) {
        return std::unexpected(last_failure([&] { return "cannot cut " + m_where; }));
    }
    m_size = length;
    return {};
}

std::size_t File::direct_alignment() const {
#if defined(O_DIRECT) && defined(STATX_DIOALIGN)
    struct statx info {};
    if (::statx(native(m_native), "", AT_EMPTY_PATH, STATX_DIOALIGN, &info) != 0 ||
        (info.stx_mask & STATX_DIOALIGN) == 0 || info.stx_dio_mem_align == 0 ||
        info.stx_dio_offset_align == 0) {
        return 0;
    }
    const std::size_t alignment = std::max(info.stx_dio_mem_align, info.stx_dio_offset_align);
    // Both are powers of two; the larger is a multiple of the smaller.
    return (alignment & (alignment - 1)) == 0 ? alignment : 0;
#else
    return 0;
#endif
}

std::expected<void, LauncherError> File::write_direct(std::span<const std::byte> data) {
    if (!m_direct && !m_direct_refused) {
        m_direct = set_direct(native(m_native), true);
        m_direct_refused = !m_direct;
    }
    if (m_direct && write_fully(native(m_native), data) == 0) {
        return {};
    }
    // Refused, whatever the reason (an alignment the file system did not report, a device that failed the
    // write): the rest goes the ordinary way, which reports a real failure as it always did, at once or when
    // the job flushes.
    m_direct_refused = true;
    return write(data);
}

void File::start_write_back(std::uint64_t offset) {
#ifdef SYNC_FILE_RANGE_WRITE
    // Only starts the writing (length 0: to the end); the job's flush to disk still waits for all of it.
    (void)::sync_file_range(native(m_native), static_cast<off64_t>(offset), 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
#endif
}

std::expected<void, LauncherError> File::flush_per_file() {
    return {};
}

// Waits until the system reports the data written. Lack of room may show only here, because write
// can succeed while the data is still in memory; hence the flag is set here as well.
std::expected<void, LauncherError> File::flush() {
    if (::fsync(native(m_native)) != 0) {
        m_disk_full = errno == ENOSPC || errno == EDQUOT;
        return std::unexpected(last_failure([&] { return "cannot flush " + m_where; }));
    }
    return {};
}

std::expected<void, LauncherError> File::close() {
    // Cleared before the close, so neither a second call nor the destructor closes the number
    // again. On an object already closed this succeeds and does nothing.
    const int fd = native(std::exchange(m_native, -1));
    // An interrupted close counts as done: on Linux the descriptor is gone by then, and closing
    // again could hit another file.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        m_disk_full = errno == ENOSPC || errno == EDQUOT;
        return std::unexpected(last_failure([&] { return "cannot close " + m_where; }));
    }
    return {};
}

std::expected<Folder, LauncherError> Folder::open(const std::filesystem::path& path) {
    Folder folder;
    folder.m_path = path;
    // O_DIRECTORY makes the open fail on anything but a folder. On failure m_fd is negative, which
    // release ignores.
    folder.m_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.m_fd < 0) {
        return std::unexpected(last_failure([&] { return "cannot open " + path_text(path); }));
    }
    return folder;
}

void Folder::release(int fd) noexcept {
    close_quietly(fd);
}

namespace {

// Both numbers are needed: node numbers are unique only within one device.
FolderIdentity identity_of(const struct stat& info) {
    return FolderIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

std::optional<FolderIdentity> Folder::identity() const {
    struct stat info {};
    if (::fstat(m_fd, &info) != 0) {
        return std::nullopt;
    }
    return identity_of(info);
}

// Looks the path up afresh, where identity() asks the descriptor. If the folder was renamed and a
// new one made at its path, the two results differ.
std::optional<FolderIdentity> Folder::identity_at(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    return identity_of(info);
}

std::expected<std::optional<Folder>, LauncherError> Folder::open_folder(std::string_view name,
                                                                        FolderLinks links) const {
    const std::string text(name);
    Folder folder;
    folder.m_path = child(name);
    const int no_follow = links == FolderLinks::refuse ? O_NOFOLLOW : 0;
    // Looked up from the descriptor held, not from m_path, so a link put in place of a parent
    // folder has no effect.
    folder.m_fd = ::openat(m_fd, text.c_str(), O_RDONLY | O_DIRECTORY | no_follow | O_CLOEXEC);
    if (folder.m_fd >= 0) {
        return folder;
    }
    // Gone, or a link or something else put in the folder's place: not a folder to enter.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) {
        return std::nullopt;
    }
    return std::unexpected(last_failure([&] { return "cannot open " + path_text(folder.m_path); }));
}

// Creates first and looks afterwards, so no other program can slip in between a check and the
// creation. A name already there is accepted for now; open_folder then decides whether it leads to
// a folder. The umask narrows the mode 0777.
std::expected<Folder, LauncherError> Folder::make_folder(std::string_view name) const {
    const std::string text(name);
    if (::mkdirat(m_fd, text.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(last_failure([&] { return "cannot create " + path_text(child(name)); }));
    }
    auto folder = open_folder(name, FolderLinks::follow);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    // Something is there but is no folder, such as a file or a link whose target is missing.
    if (!*folder) {
        return std::unexpected(LauncherError::io(path_text(child(name)) + " is not a folder"));
    }
    // The first star opens the expected, the second the optional; a Folder cannot be copied, so it
    // is moved out.
    return std::move(**folder);
}

std::expected<std::vector<FolderEntry>, LauncherError> Folder::list() const {
    // fdopendir takes over the descriptor and closedir closes it, so it gets a duplicate and m_fd
    // stays usable.
    const int fd = ::dup(m_fd);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
        // When fdopendir fails the duplicate is still ours to close; errno is kept first.
        const int code = errno;
        close_quietly(fd);
        return std::unexpected(failure(code, "cannot list " + path_text(m_path)));
    }
    // The duplicate shares its position with m_fd: start from the beginning whatever was read before.
    ::rewinddir(dir);
    std::vector<FolderEntry> entries;
    int code = 0;
    while (true) {
        // readdir returns null both at the end and on failure. Only errno tells them apart, so it
        // must be zero before each call.
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (item == nullptr) {
            code = errno;
            break;
        }
        const std::string_view name(item->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        unsigned char type = item->d_type;
        // Some file systems do not give the type, so it is asked for without following a link.
        // DT_LNK here stands for whatever is neither folder nor regular file, since all of that
        // becomes Kind::other.
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(m_fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                code = errno;
                break;
            }
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
        }
        const FolderEntry::Kind kind = type == DT_DIR   ? FolderEntry::Kind::folder
                                       : type == DT_REG ? FolderEntry::Kind::regular_file
                                                        : FolderEntry::Kind::other;
        entries.push_back(FolderEntry{std::string(name), kind});
    }
    ::closedir(dir);
    // A partial list is never returned: a single failure discards the entries collected so far.
    if (code != 0) {
        return std::unexpected(failure(code, "cannot list " + path_text(m_path)));
    }
    return entries;
}

bool Folder::remove_file(std::string_view name) const {
    // Removing a name never touches what a link there points to, and unlinkat refuses folders.
    return ::unlinkat(m_fd, std::string(name).c_str(), 0) == 0;
}

// Both names are resolved in the folder held, so the entry cannot land in another folder that has
// taken over the path.
std::expected<void, LauncherError> Folder::rename(std::string_view from, std::string_view to) const {
    if (::renameat(m_fd, std::string(from).c_str(), m_fd, std::string(to).c_str()) != 0) {
        return std::unexpected(last_failure(
            [&] { return "cannot move " + path_text(child(from)) + " to " + path_text(child(to)); }));
    }
    return {};
}

// Looks at the name, opens it if it is a regular file, then examines the opened file. Whatever
// fails these tests falls through to the removal at the end and gives an empty result.
std::expected<std::optional<File>, LauncherError> Folder::open_existing_file(std::string_view name) const {
    const std::string text(name);
    File file;
    file.m_where = path_text(child(name));
    struct stat info {};
    if (::fstatat(m_fd, text.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return std::unexpected(last_failure([&] { return "cannot examine " + file.m_where; }));
    }
    if (S_ISREG(info.st_mode)) {
        // Checked again on the open file: something else may have been put there in between.
        const int fd = ::openat(m_fd, text.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        // ELOOP means a link and ENXIO a socket or similar has replaced the file since the first
        // look; these go on to the removal. Other errors, such as missing permission, are reported
        // and the file is left in place.
        if (fd < 0 && errno != ELOOP && errno != ENXIO) {
            return std::unexpected(last_failure([&] { return "cannot open " + file.m_where; }));
        }
        file.m_native = fd;
        // A second name (a hard link) would see every appended or emptied byte: such a file is not reused.
        if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1) {
            ::fcntl(fd, F_SETFL, O_APPEND);
            // The size comes from the second look, at the file really opened. Setting the flags to
            // O_APPEND alone has dropped O_NONBLOCK, which was needed only for the open.
            file.m_size = static_cast<std::uint64_t>(info.st_size);
            return file;
        }
        // Closed and forgotten before the name is removed, so the destructor does not close it
        // twice.
        close_quietly(native(std::exchange(file.m_native, -1)));
    }
    // The type is that of the latest successful look. A failed removal is not reported here;
    // create_file tries again and reports what still stands in the way.
    if (S_ISDIR(info.st_mode)) {
        ::unlinkat(m_fd, text.c_str(), AT_REMOVEDIR);  // only an empty one; else creating the file fails
    } else {
        ::unlinkat(m_fd, text.c_str(), 0);
    }
    return std::nullopt;
}

std::expected<File, LauncherError> Folder::create_file(std::string_view name) const {
    const std::string text(name);
    File file;
    file.m_where = path_text(child(name));
    // Usually one round suffices, or two when an old file has to go: the first meets EEXIST and
    // removes it, the second creates. The third allows for another program putting something there
    // in between, and the limit keeps such a contest from going on forever.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Exclusive creation never opens what is there, link or pipe; whatever it is goes first.
        const int fd = ::openat(m_fd, text.c_str(),
                                O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            file.m_native = fd;
            return file;
        }
        if (errno != EEXIST) {
            break;
        }
        // Linux answers EISDIR for a folder, which needs AT_REMOVEDIR and goes only if empty.
        if (::unlinkat(m_fd, text.c_str(), 0) != 0 && errno == EISDIR) {
            ::unlinkat(m_fd, text.c_str(), AT_REMOVEDIR);
        }
    }
    // errno comes from the last call that failed: the open, or the removal when that was refused.
    // A folder with content thus ends as "not empty" rather than "exists".
    return std::unexpected(last_failure([&] { return "cannot create " + file.m_where; }));
}

// Folders are grouped by device number: with three folders, two of them on one disk, syncfs runs
// twice. The first failure ends the loop, so file systems further down the list are then not
// flushed.
std::expected<void, FlushFailure> flush_to_disk(const std::vector<std::filesystem::path>& folders) {
    // One flush per file system: cheaper than one per file, and it takes the renames along.
    std::vector<dev_t> flushed;
    for (const auto& folder : folders) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0 ||
            std::find(flushed.begin(), flushed.end(), info.st_dev) != flushed.end()) {
            ::close(fd);
            continue;
        }
        const int rc = ::syncfs(fd);
        // Kept before the close, which may change errno; it has a meaning only when rc is not
        // zero.
        const int code = errno;
        ::close(fd);
        if (rc != 0) {
            return std::unexpected(
                FlushFailure{failure(code, "cannot flush " + path_text(folder) + " to disk"),
                             code == ENOSPC || code == EDQUOT});
        }
        // Noted only after a successful flush, so later folders on this device can be skipped.
        flushed.push_back(info.st_dev);
    }
    return {};
}

// Letter case is taken to matter here, so "Mods" and "mods" give two different keys.
std::string name_key(std::string_view name) {
    return std::string(name);
}

}  // namespace vaelora::platform
