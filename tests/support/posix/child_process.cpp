/*
 * Starts a program from bin_dir() and lets a test talk to it through pipes. Native holds what the
 * methods share: a descriptor of -1 is closed or was never opened, and an empty exit means that
 * the child has not been reaped. Collected error text gathers in errors whenever read_some(),
 * wait_exit() or error_output() runs.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/environment.hpp"
#include "support/paths.hpp"

// Child processes on POSIX: posix_spawn with pipes, poll() on the output, waitpid().
namespace vaelora::test {

namespace {

using Clock = std::chrono::steady_clock;

// The result points into `strings`, which must outlive it and stay unchanged until the spawn is
// done.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// Resetting the number makes a second call harmless; otherwise it could close an unrelated file
// that got the same number.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

struct ChildProcess::Native {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int err = -1;  // with collect_errors
    std::string errors;
    std::optional<int> exit;

    // Relies on err being non-blocking: read() then fails once the pipe is empty and ends the
    // loop, where a blocking one would wait for more text.
    void drain_errors() {
        char buffer[4096];
        ssize_t n = 0;
        while (err >= 0 && (n = ::read(err, buffer, sizeof buffer)) > 0) {
            errors.append(buffer, static_cast<std::size_t>(n));
        }
    }
};

ChildProcess::ChildProcess(const Options& options) : m_native(std::make_unique<Native>()) {
    // A child that has died makes writing to it fail with EPIPE, reported as a test failure, instead of
    // ending the test program.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    int err[2] = {-1, -1};
    // With O_CLOEXEC other children do not inherit these ends; a stray copy of the write end would
    // keep this child from seeing the end of its input. The dup2 actions below give the child
    // copies without the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        (options.collect_errors && ::pipe2(err, O_CLOEXEC) != 0)) {
        throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (options.collect_errors) {
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    }
    const std::string program = (bin_dir() / options.program).string();
    std::vector<std::string> args = {program};
    args.insert(args.end(), options.args.begin(), options.args.end());
    auto argv = pointers(args);
    auto env = environment_with(options.env);
    auto envp = pointers(env);
    const int rc =
        ::posix_spawn(&m_native->pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies by now. If out[1] stayed open here, reading the output would
    // never reach its end.
    for (int fd : {in[0], out[1], err[1]}) {
        close_fd(fd);
    }
    m_native->in = in[1];
    m_native->out = out[0];
    m_native->err = err[0];
    if (m_native->err >= 0) {
        ::fcntl(m_native->err, F_SETFL, O_NONBLOCK);
    }
    // The destructor does not run when the constructor throws, so the pipes are closed by hand.
    if (rc != 0) {
        m_native->pid = -1;
        close_fd(m_native->in);
        close_fd(m_native->out);
        close_fd(m_native->err);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
}

// Descriptors are closed last because kill() waits through wait_exit(), which still drains err.
ChildProcess::~ChildProcess() {
    close_input();
    kill();
    close_fd(m_native->out);
    close_fd(m_native->err);
}

void ChildProcess::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(m_native->in, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ADD_FAILURE() << "cannot write to the child: " << std::strerror(errno);
            return;
        }
        // write() may take only a part: after 4096 of 10000 bytes the next pass sends the other
        // 5904.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void ChildProcess::close_input() {
    close_fd(m_native->in);
}

// No value means that the time ran out or poll() failed; an empty string means that the output has
// ended or could not be read.
std::optional<std::string> ChildProcess::read_some(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // Worked out anew on each pass, so error text does not extend the wait: if some arrives
        // after 150 of 200 ms, the next poll() gets about 50. It is held at 0 or more because a
        // negative timeout would wait forever.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd fds[2] = {{m_native->out, POLLIN, 0}, {m_native->err, POLLIN, 0}};
        const int ready =
            ::poll(fds, m_native->err >= 0 ? 2 : 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        // Standard error is emptied as it comes, so a child never blocks on a full pipe there.
        if (m_native->err >= 0 && fds[1].revents != 0) {
            m_native->drain_errors();
        }
        if (fds[0].revents != 0) {
            char buffer[65536];
            const ssize_t n = ::read(m_native->out, buffer, sizeof buffer);
            return n <= 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
        }
    }
}

std::string ChildProcess::error_output() {
    m_native->drain_errors();
    return m_native->errors;
}

// Standard output is not read here, so a child that fills that pipe will not end until read_some()
// empties it. The result is kept, and later calls return it at once.
std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!m_native->exit && m_native->pid > 0) {
        int status = 0;
        if (::waitpid(m_native->pid, &status, WNOHANG) == m_native->pid) {
            // A child ended by a signal gives 128 plus its number, so SIGKILL (9) gives 137.
            m_native->exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (Clock::now() >= deadline) {
            return std::nullopt;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Also runs on the pass that reaps the child, which picks up its last error text.
        m_native->drain_errors();
    }
    return m_native->exit;
}

void ChildProcess::kill() {
    // Once the child is reaped its PID may belong to another process, so no signal is sent then.
    if (m_native->pid > 0 && !m_native->exit) {
        ::kill(m_native->pid, SIGKILL);
        (void)wait_exit(std::chrono::seconds(30));
    }
}

std::int64_t ChildProcess::pid() const {
    return m_native->pid;
}

}  // namespace vaelora::test
