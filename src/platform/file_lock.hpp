#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "core/error.hpp"

// An exclusive lock on a file, for writers that must not run two at a time (posix/, windows/).
namespace vaelora::platform {

// Held while the object lives; the system releases it when the process ends, however it ends.
class FileLock {
  public:
    // Opens (creating it when missing) and locks `path` without waiting: nothing when another process (or
    // another handle of this one) holds the lock; IO when the file cannot be opened or locked.
    [[nodiscard]] static std::expected<std::optional<FileLock>, LauncherError> try_acquire(
        const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    explicit FileLock(std::intptr_t native) : m_native(native) {}
    std::intptr_t m_native;  // the descriptor, or the HANDLE on Windows
};

}  // namespace vaelora::platform
