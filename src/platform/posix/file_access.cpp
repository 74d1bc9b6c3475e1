/*
 * Creates new files with an exact mode and tells whether a file's mode grants anything beyond its
 * owner.
 */
#include "platform/file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.hpp"
#include "platform/folder.hpp"

namespace vaelora::platform {

std::expected<File, LauncherError> File::create_new(const std::filesystem::path& path, Readers readers) {
    const mode_t mode = readers == Readers::owner_only ? 0600 : 0644;
    File file;
    file.m_where = path_text(path);
    // O_EXCL makes a name already taken, even by a link, fail here. The umask can only remove
    // bits: 0644 under umask 077 starts as 0600 until fchmod widens it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        return std::unexpected(LauncherError::from_errno("cannot create " + file.m_where));
    }
    file.m_native = fd;
    // The mode as asked whatever this process's umask is: a web server's user must read what it serves.
    if (::fchmod(fd, mode) != 0) {
        // Built before the close and the unlink, which may change errno.
        const auto failure = LauncherError::from_errno("cannot set the mode of " + file.m_where);
        (void)file.close();
        ::unlink(path.c_str());
        return std::unexpected(failure);
    }
    return file;
}

std::expected<bool, LauncherError> readable_by_others(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::unexpected(LauncherError::from_errno("cannot open " + path_text(path)));
    }
    // Any group or other bit counts: 0640 leaves 040 and gives true, 0600 leaves 0 and gives
    // false.
    return (info.st_mode & 077) != 0;
}

}  // namespace vaelora::platform
