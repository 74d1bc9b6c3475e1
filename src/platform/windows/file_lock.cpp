/*
 * Takes an exclusive file lock without waiting: try_acquire opens and locks the file, and the
 * FileLock it returns owns the handle until its destructor closes it.
 */
#include "platform/file_lock.hpp"

#include "platform/windows/text.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "core/text.hpp"

namespace vaelora::platform {

std::expected<std::optional<FileLock>, LauncherError> FileLock::try_acquire(
    const std::filesystem::path& path) {
    // Sharing reads and writes lets a second contender open the file too, so contention shows up
    // at the lock call, not here.
    HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::unexpected(LauncherError::from_io(
            std::error_code(static_cast<int>(::GetLastError()), std::system_category()),
            "cannot open " + path_text(path)));
    }
    OVERLAPPED whole{};
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                      &whole)) {
        // Saved first, since CloseHandle may overwrite the last error.
        const DWORD error = ::GetLastError();
        ::CloseHandle(file);
        if (error == ERROR_LOCK_VIOLATION) {
            // A lock held elsewhere is no error: the result is an empty optional.
            return std::nullopt;
        }
        return std::unexpected(
            LauncherError::from_io(std::error_code(static_cast<int>(error), std::system_category()),
                                   "cannot lock " + path_text(path)));
    }
    return FileLock(reinterpret_cast<std::intptr_t>(file));
}

// The source is left at -1, so only the new object closes the handle.
FileLock::FileLock(FileLock&& other) noexcept : m_native(std::exchange(other.m_native, -1)) {}

// Closing the handle releases the lock.
FileLock::~FileLock() {
    if (m_native != -1) {
        ::CloseHandle(reinterpret_cast<HANDLE>(m_native));
    }
}

}  // namespace vaelora::platform
