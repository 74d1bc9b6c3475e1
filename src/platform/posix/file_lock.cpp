/*
 * Takes an exclusive flock without waiting, on a file created when missing, and keeps it for as
 * long as the FileLock holds its descriptor. An empty result means that another open of the file
 * has the lock; an error means that opening or locking failed.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/text.hpp"

namespace vaelora::platform {

std::expected<std::optional<FileLock>, LauncherError> FileLock::try_acquire(
    const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::unexpected(LauncherError::from_errno("cannot open " + path_text(path)));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Kept because close may change errno before it is tested.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return std::nullopt;
        }
        return std::unexpected(LauncherError::from_io(std::error_code(error, std::generic_category()),
                                                      "cannot lock " + path_text(path)));
    }
    return FileLock(fd);
}

// The source is left with -1, so its destructor closes nothing and the lock stays held.
FileLock::FileLock(FileLock&& other) noexcept : m_native(std::exchange(other.m_native, -1)) {}

// Closing the descriptor releases the lock.
FileLock::~FileLock() {
    if (m_native >= 0) {
        ::close(static_cast<int>(m_native));
    }
}

}  // namespace vaelora::platform
