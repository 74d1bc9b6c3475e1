/*
 * Reads, hashes, copies and replaces files on POSIX systems so that a finished file is flushed to
 * disk and a failed one is removed. Reading goes through open_regular_for_reading, which accepts
 * regular files only. Copies and replacements share create_new, write_all and finish_new; a
 * replacement is written under a temporary name and then renamed over its target. TreeLock keeps a
 * second writer out of a tree for as long as the object lives. Errors are built from errno, so
 * nothing may change it between a failed call and its report.
 */
#include "file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "core/sha256.hpp"

namespace vaelora::publish {

namespace {

// 1 MiB; the buffers of this size are vectors, which keeps them off the stack.
constexpr std::size_t BUFFER_SIZE = 1 << 20;

std::string shown(const std::filesystem::path& path) {
    return path.string();
}

// Closes a descriptor on every way out.
class Fd {
  public:
    // Takes ownership. A negative value from a failed open() is allowed, and the destructor passes
    // it over.
    explicit Fd(int fd) : m_fd(fd) {}
    // The source is left with -1, so the descriptor is closed once.
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    [[nodiscard]] int get() const { return m_fd; }
    // Closes now, reporting a failure (a delayed write error can surface here).
    [[nodiscard]] bool close() { return ::close(std::exchange(m_fd, -1)) == 0; }

  private:
    // -1 once moved from or closed.
    int m_fd;
};

std::expected<Fd, LauncherError> open_regular_for_reading(const std::filesystem::path& path) {
    // O_NOFOLLOW makes open() fail when the last part of the path is a symbolic link.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        return std::unexpected(LauncherError::from_errno("cannot open " + shown(path)));
    }
    struct stat info {};
    // Asks about the open descriptor, not the path, so the answer holds for the very file that
    // will be read.
    if (::fstat(fd.get(), &info) != 0) {
        return std::unexpected(LauncherError::from_errno("cannot examine " + shown(path)));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(LauncherError::io(shown(path) + " is not a regular file"));
    }
    // Regular files never block; the flag only kept a FIFO swapped in since the scan from hanging open().
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// read() that retries interruptions; returns the count, 0 at the end, or -1.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
    while (true) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

// write() may take less than it is given: if 4 of 10 bytes go out, the loop continues with the
// remaining 6. False leaves the reason in errno.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A count of 0 sets no errno, and the callers build their error from it.
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::expected<Fd, LauncherError> create_new(const std::filesystem::path& path) {
    // O_EXCL makes an existing file an error, so this never writes over one.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        return std::unexpected(LauncherError::from_errno("cannot create " + shown(path)));
    }
    // Served files must be readable by the web server's user whatever this process's umask is.
    if (::fchmod(fd.get(), 0644) != 0) {
        return std::unexpected(LauncherError::from_errno("cannot set the mode of " + shown(path)));
    }
    return fd;
}

std::expected<void, LauncherError> finish_new(Fd& fd, const std::filesystem::path& path) {
    // close() does not force data to disk, so the flush comes first. After close() the Fd holds -1
    // and its destructor does nothing.
    if (::fsync(fd.get()) != 0) {
        return std::unexpected(LauncherError::from_errno("cannot flush " + shown(path)));
    }
    if (!fd.close()) {
        return std::unexpected(LauncherError::from_errno("cannot close " + shown(path)));
    }
    return {};
}

}  // namespace

// For "/srv/a.pak" and process 42 this gives "/srv/a.pak.publish-42.tmp". It lies in the target's
// own folder because rename() cannot cross file systems.
std::filesystem::path temporary_path(const std::filesystem::path& target) {
    auto name = target.filename().string();
    name += ".publish-" + std::to_string(::getpid()) + ".tmp";
    return target.parent_path() / name;
}

std::expected<FileDigest, LauncherError> hash_file(const std::filesystem::path& path,
                                                   const ByteObserver& observe) {
    auto fd = open_regular_for_reading(path);
    if (!fd) {
        return std::unexpected(fd.error());
    }
    std::vector<char> buffer(BUFFER_SIZE);
    Sha256 digest;
    FileDigest out;
    while (true) {
        const ssize_t n = read_some(fd->get(), buffer.data(), buffer.size());
        if (n < 0) {
            return std::unexpected(LauncherError::from_errno("cannot read " + shown(path)));
        }
        if (n == 0) {
            break;
        }
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        // The observer is optional. It gets the chunks in file order, and each view holds only
        // during the call, since the buffer is reused.
        if (observe) {
            observe(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
        // Counted from the bytes read rather than taken from fstat(), so size and digest describe
        // the same content.
        out.size += static_cast<std::uint64_t>(n);
    }
    out.sha256 = digest.hex_final();
    return out;
}

std::expected<FileDigest, LauncherError> copy_and_hash(const std::filesystem::path& source,
                                                       const std::filesystem::path& target,
                                                       const ByteObserver& observe) {
    auto in = open_regular_for_reading(source);
    if (!in) {
        return std::unexpected(in.error());
    }
    // A failure here returns without the unlink() below, so a target that already existed is not
    // deleted.
    auto out = create_new(target);
    if (!out) {
        return std::unexpected(out.error());
    }
    // The lambda brings every later failure to one place, where the partial target is removed.
    auto copied = [&]() -> std::expected<FileDigest, LauncherError> {
        std::vector<char> buffer(BUFFER_SIZE);
        Sha256 digest;
        FileDigest result;
        while (true) {
            const ssize_t n = read_some(in->get(), buffer.data(), buffer.size());
            if (n < 0) {
                return std::unexpected(LauncherError::from_errno("cannot read " + shown(source)));
            }
            if (n == 0) {
                break;
            }
            const auto size = static_cast<std::size_t>(n);
            digest.update(std::string_view(buffer.data(), size));
            if (observe) {
                observe(std::string_view(buffer.data(), size));
            }
            if (!write_all(out->get(), buffer.data(), size)) {
                return std::unexpected(LauncherError::from_errno("cannot write " + shown(target)));
            }
            result.size += size;
        }
        // Success is reported only after the flush and the close, either of which may still reveal
        // a write error.
        if (auto done = finish_new(*out, target); !done) {
            return std::unexpected(done.error());
        }
        result.sha256 = digest.hex_final();
        return result;
    }();
    // Without the removal, a new attempt would fail on the leftover file, as create_new refuses
    // existing ones.
    if (!copied) {
        ::unlink(target.c_str());
    }
    return copied;
}

std::expected<void, LauncherError> write_file_replacing(const std::filesystem::path& target,
                                                        std::string_view content) {
    // A leftover of the same name, from an earlier process with this process's number, would make
    // create_new fail, so it is removed first.
    const auto temporary = temporary_path(target);
    ::unlink(temporary.c_str());
    auto written = [&]() -> std::expected<void, LauncherError> {
        auto fd = create_new(temporary);
        if (!fd) {
            return std::unexpected(fd.error());
        }
        if (!write_all(fd->get(), content.data(), content.size())) {
            return std::unexpected(LauncherError::from_errno("cannot write " + shown(temporary)));
        }
        if (auto done = finish_new(*fd, temporary); !done) {
            return done;
        }
        // The content is on disk before the rename; the other way round, a crash could leave the
        // target's name on incomplete data.
        if (auto renamed = rename_into_place(temporary, target); !renamed) {
            return renamed;
        }
        // Makes the rename itself last through a crash. If this fails, an error is returned
        // although the target already has the new content.
        return sync_folder(target.parent_path());
    }();
    if (!written) {
        ::unlink(temporary.c_str());
    }
    return written;
}

std::expected<void, LauncherError> write_new_file(const std::filesystem::path& path, std::string_view content,
                                                  Readers readers) {
    const mode_t mode = readers == Readers::owner_only ? 0600 : 0644;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        return std::unexpected(LauncherError::from_errno("cannot create " + path.string()));
    }
    // The umask may have narrowed the mode given to open(): 0644 under a umask of 077 yields 0600.
    // This sets it exactly.
    bool ok = ::fchmod(fd, mode) == 0;
    // A partial write moves done forward and the loop goes on with the rest; empty content skips
    // it.
    for (std::size_t done = 0; ok && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    // Built here, even on success, because close() and unlink() may change errno.
    const auto failure = LauncherError::from_errno("cannot write " + path.string());
    // close() stands first so that it runs even when ok is already false.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(path.c_str());
        return std::unexpected(failure);
    }
    return {};
}

std::expected<bool, LauncherError> readable_by_others(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::unexpected(LauncherError::from_errno("cannot open the signing key " + path.string()));
    }
    // 077 covers all permission bits of group and others, not just reading: 0640 gives 040 and so
    // true, 0600 gives 0 and so false.
    return (info.st_mode & 077) != 0;
}

std::expected<void, LauncherError> rename_into_place(const std::filesystem::path& from,
                                                     const std::filesystem::path& target) {
    // An existing target is replaced in one step: whoever opens the name gets the old file or the
    // new one.
    if (::rename(from.c_str(), target.c_str()) != 0) {
        return std::unexpected(
            LauncherError::from_errno("cannot rename " + shown(from) + " to " + shown(target)));
    }
    return {};
}

std::expected<void, LauncherError> sync_folder(const std::filesystem::path& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // When open() failed, fsync() is skipped and errno still holds the reason from open().
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        return std::unexpected(LauncherError::from_errno("cannot flush the folder " + shown(folder)));
    }
    return {};
}

std::expected<TreeLock, LauncherError> TreeLock::acquire(const std::filesystem::path& lock_file) {
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::unexpected(LauncherError::from_errno("cannot open " + shown(lock_file)));
    }
    // LOCK_NB returns at once instead of waiting for the holder. The lock belongs to this opening
    // of the file, so a second acquire in the same process is refused too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close(), which may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return std::unexpected(LauncherError::other("another vaelora-publish is writing this tree (" +
                                                        shown(lock_file) + " is locked)"));
        }
        return std::unexpected(LauncherError::from_io(std::error_code(error, std::generic_category()),
                                                      "cannot lock " + shown(lock_file)));
    }
    return TreeLock(fd);
}

// Leaves -1 behind, so the moved-from object does not release the lock.
TreeLock::TreeLock(TreeLock&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

TreeLock::~TreeLock() {
    // Closing the descriptor releases the lock; the lock file itself stays, and the next acquire
    // opens it again.
    if (m_handle >= 0) {
        ::close(static_cast<int>(m_handle));
    }
}

}  // namespace vaelora::publish
