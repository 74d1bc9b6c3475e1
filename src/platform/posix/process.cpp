#include "platform/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

extern char** environ;

namespace vaelora::platform {

namespace {

constexpr std::intptr_t NO_PROCESS = -1;

// Releases the spawn attributes and file actions on every way out of spawn_process.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    bool actions_ready = false;
    bool attributes_ready = false;

    ~SpawnSetup() {
        if (actions_ready) {
            posix_spawn_file_actions_destroy(&actions);
        }
        if (attributes_ready) {
            posix_spawnattr_destroy(&attributes);
        }
    }
};

LauncherError start_failure(int error, const std::filesystem::path& program) {
    return LauncherError::from_io(std::error_code(error, std::generic_category()),
                                  "cannot start " + program.string());
}

}  // namespace

Process::Process(Process&& other) noexcept
    : m_handle(std::exchange(other.m_handle, NO_PROCESS)), m_id(other.m_id) {}

Process& Process::operator=(Process&& other) noexcept {
    m_handle = std::exchange(other.m_handle, NO_PROCESS);
    m_id = other.m_id;
    return *this;
}

// A child nobody waits for is reaped by the system once the launcher has exited.
Process::~Process() = default;

std::expected<int, LauncherError> Process::wait() {
    if (m_handle == NO_PROCESS) {
        return std::unexpected(LauncherError::io("the process has already been waited for"));
    }
    const auto pid = static_cast<pid_t>(m_handle);
    int status = 0;
    pid_t waited = 0;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited == -1 && errno == EINTR);
    if (waited == -1) {
        return std::unexpected(LauncherError::from_errno("waiting for process " + std::to_string(pid)));
    }
    m_handle = NO_PROCESS;
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return std::unexpected(LauncherError::io("process " + std::to_string(pid) + " ended in an unknown way"));
}

std::expected<Process, LauncherError> spawn_process(const std::filesystem::path& program,
                                                    const std::optional<std::filesystem::path>& working_dir) {
    // The change of folder happens in the child before the program is looked up, so a relative program
    // path must be fixed against our own folder first.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(program, ec);
    if (ec) {
        return std::unexpected(LauncherError::from_io(ec, "cannot start " + program.string()));
    }

    SpawnSetup setup;
    if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) {
        return std::unexpected(start_failure(rc, absolute));
    }
    setup.actions_ready = true;
    if (working_dir) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, working_dir->c_str()); rc != 0) {
            return std::unexpected(start_failure(rc, absolute));
        }
    }
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    // The child gets the standard handles only, not our sockets and files that lack close-on-exec.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); rc != 0) {
        return std::unexpected(start_failure(rc, absolute));
    }
#endif

    // Start with no blocked signals and default dispositions, whatever our own threads have set up.
    if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) {
        return std::unexpected(start_failure(rc, absolute));
    }
    setup.attributes_ready = true;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string path_text = absolute.string();
    char* argv[] = {path_text.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn (not posix_spawnp): the path is used as given, no search, no shell.
    if (int rc = posix_spawn(&pid, path_text.c_str(), &setup.actions, &setup.attributes, argv, environ);
        rc != 0) {
        return std::unexpected(start_failure(rc, absolute));
    }
    return Process(static_cast<std::intptr_t>(pid), pid);
}

std::expected<void, LauncherError> ensure_executable(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::perms current = fs::status(file, ec).permissions();
    if (ec) {
        return std::unexpected(LauncherError::from_io(ec, file.string()));
    }
    fs::perms wanted = current;
    if ((current & fs::perms::owner_read) != fs::perms::none) {
        wanted |= fs::perms::owner_exec;
    }
    if ((current & fs::perms::group_read) != fs::perms::none) {
        wanted |= fs::perms::group_exec;
    }
    if ((current & fs::perms::others_read) != fs::perms::none) {
        wanted |= fs::perms::others_exec;
    }
    if (wanted == current) {
        return {};
    }
    fs::permissions(file, wanted, fs::perm_options::replace, ec);
    if (ec) {
        return std::unexpected(LauncherError::from_io(ec, file.string()));
    }
    return {};
}

}  // namespace vaelora::platform
