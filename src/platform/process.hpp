#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "core/error.hpp"

// Child processes, one implementation per platform (posix/, windows/).
namespace vaelora::platform {

// A started child process. Waiting for it is optional: a process nobody waits for simply runs on.
class Process {
  public:
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    // Blocks the calling thread (no polling) until the process ends and returns its exit code: on POSIX the
    // exit status, or 128 + the signal number when a signal ended it; on Windows the 32-bit exit code read
    // as signed. Callable once; a second call fails.
    [[nodiscard]] std::expected<int, LauncherError> wait();

    // The system's process id.
    [[nodiscard]] std::int64_t id() const { return m_id; }

    // The native handle (a pid on POSIX, a process HANDLE on Windows) and the id; used by the backends.
    Process(std::intptr_t handle, std::int64_t id) : m_handle(handle), m_id(id) {}

  private:
    std::intptr_t m_handle;
    std::int64_t m_id;
};

// Starts `program` directly (never through a shell) with no arguments, the launcher's environment and
// standard handles, and `working_dir` as its working folder (the launcher's own when not given). A relative
// `program` is taken against the launcher's working folder, not `working_dir`. IO with the system's message
// when the process cannot be started.
[[nodiscard]] std::expected<Process, LauncherError> spawn_process(
    const std::filesystem::path& program, const std::optional<std::filesystem::path>& working_dir);

// Gives a file the execute permission wherever it has read permission (downloads carry no file modes).
// Nothing to do on Windows. IO when the mode cannot be read or changed.
[[nodiscard]] std::expected<void, LauncherError> ensure_executable(const std::filesystem::path& file);

}  // namespace vaelora::platform
