/*
 * Writes small files durably, replaces files by renaming, flushes folders and looks up file sizes
 * below a folder held open. create_file_durably gets the content onto the disk under a new name;
 * replace_file can then move it over the old file, and flush_folder makes the changed names
 * durable. The order matters: a rename before the content is flushed could leave the final name on
 * incomplete data after a crash.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace vaelora::platform {

namespace {

// Closes the descriptor on every path out of the function.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    [[nodiscard]] int get() const { return m_fd; }
    // Closes now, so that a failing close (a delayed write error) is seen.
    [[nodiscard]] int close() {
        // The descriptor is forgotten even when close fails, so the destructor cannot close a
        // number the system may already have given to another file.
        const int rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }

  private:
    int m_fd;
};

}  // namespace

namespace {

// Sets the mode before the first byte, so that content meant to be private is not written under
// the wider mode the file was created with. The descriptor stays open; closing it is the caller's
// part.
std::expected<void, LauncherError> fill_file(int fd, const std::string& where, std::string_view content,
                                             const std::filesystem::path& permissions_of) {
    struct stat old {};
    if (::stat(permissions_of.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        // Best effort: a file the player made private stays private after the replacement.
        (void)::fchmod(fd, old.st_mode & 07777);
    }
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        // One call may take only part: of 10000 bytes, 4096 may be written, and the next round
        // starts 4096 further on with 5904 left.
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            // A signal came before anything was written, so the same bytes are tried again.
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(LauncherError::from_errno("cannot write " + where));
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::fsync(fd) != 0) {
        return std::unexpected(LauncherError::from_errno("cannot flush " + where));
    }
    return {};
}

}  // namespace

// O_EXCL refuses a name already taken, and that return comes before the unlink below, so an
// existing file is neither changed nor removed.
std::expected<void, LauncherError> create_file_durably(const std::filesystem::path& path,
                                                       std::string_view content,
                                                       const std::filesystem::path& permissions_of) {
    const std::string where = path_text(path);
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        return std::unexpected(LauncherError::from_errno("cannot create " + where));
    }
    auto filled = fill_file(fd.get(), where, content, permissions_of);
    // Closed by hand only after a complete fill; otherwise the destructor closes it and the first
    // error is the one reported.
    if (filled && fd.close() != 0) {
        filled = std::unexpected(LauncherError::from_errno("cannot close " + where));
    }
    // Only a file this call created gets here, so a partial one can be removed.
    if (!filled) {
        ::unlink(path.c_str());
    }
    return filled;
}

// For callers that go on whether or not the flush worked.
void sync_folder(const std::filesystem::path& folder) {
    (void)flush_folder(folder);
}

// Flushing a file does not by itself secure its name; flushing the folder covers entries created,
// renamed or removed in it.
std::expected<void, LauncherError> flush_folder(const std::filesystem::path& folder) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
        return std::unexpected(LauncherError::from_errno("cannot flush the folder " + path_text(folder)));
    }
    return {};
}

// The rename is one step: whoever opens `to` finds the old file or the new one. Both paths must be
// on one file system, or it fails.
std::expected<void, LauncherError> replace_file(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(
            LauncherError::from_errno("cannot rename " + path_text(from) + " to " + path_text(to)));
    }
    return {};
}

std::optional<FolderLookup> FolderLookup::open(const std::filesystem::path& folder) {
#ifdef O_PATH
    // Only names are looked up in it: no read permission is needed, as for resolving a full path.
    constexpr int FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    constexpr int FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    const int fd = ::open(folder.c_str(), FLAGS);
    if (fd < 0) {
        return std::nullopt;
    }
    FolderLookup lookup;
    lookup.m_folder = folder;
    lookup.m_fd = fd;
    return lookup;
}

FolderLookup::~FolderLookup() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

FolderLookup::FolderLookup(FolderLookup&& other) noexcept
    : m_folder(std::move(other.m_folder)), m_fd(std::exchange(other.m_fd, -1)) {}

FolderLookup& FolderLookup::operator=(FolderLookup&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_folder = std::move(other.m_folder);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

// Takes a single name: a slash could lead out of the folder. Links are followed, and "." or ".."
// fail the regular file test because they are folders.
std::optional<std::uintmax_t> FolderLookup::regular_file_size(const std::string& name) const {
    struct stat info {};
    if (name.empty() || name.find('/') != std::string::npos || ::fstatat(m_fd, name.c_str(), &info, 0) != 0 ||
        !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uintmax_t>(info.st_size);
}

// With noreplace an existing file makes the open fail; this shows only in the stream's state,
// which the caller has to check.
void open_new_file(std::ofstream& out, const std::filesystem::path& path) {
    out.open(path, std::ios::binary | std::ios::out | std::ios::noreplace);
}

}  // namespace vaelora::platform
