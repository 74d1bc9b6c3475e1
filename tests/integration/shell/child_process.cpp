/*
 * Starts a program with pipes on its three standard streams and lets a test talk to it line by
 * line under deadlines. The constructor spawns the child and keeps the parent's pipe ends;
 * read_line and wait_exit then move data into two buffers, collecting standard error along the way
 * so that the child does not stall on a full pipe. Once wait_exit has reaped the child, the stored
 * exit status stops further waits and signals. The tool runners at the end read all output first
 * and ask for the exit code afterwards.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/environment.hpp"

namespace vaelora::test {

namespace {

using Clock = std::chrono::steady_clock;

// The result points into the given strings, so they must outlive it and stay unchanged until the
// spawn; the closing null ends the list, as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// Clamped at 0 because poll takes a negative timeout as "wait for ever". Part milliseconds are
// cut: 1.5 ms left gives 1.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env_changes) {
    int in[2];
    int out[2];
    int err[2];
    // Close-on-exec keeps the original descriptors out of the child, which gets only the dup2
    // copies at 0, 1 and 2. If it inherited the write end of its own input, it would never see
    // that input end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    auto argv = pointers(argv_strings);
    auto env_strings = environment_with({env_changes.begin(), env_changes.end()});
    auto envp = pointers(env_strings);
    int rc = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held the child's output ends open, reading them would never report the end
    // of output.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    m_stdin = in[1];
    m_stdout = out[0];
    m_stderr = err[0];
    // drain_stderr reads until nothing is left, so this end must not block.
    fcntl(m_stderr, F_SETFL, O_NONBLOCK);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) {
        m_pid = -1;
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
}

ChildProcess::~ChildProcess() {
    if (m_pid > 0 && !m_exit) {
        kill_now();
    }
    for (int fd : {m_stdin, m_stdout, m_stderr}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void ChildProcess::write_line(const std::string& line) {
    std::string text = line + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    // A pipe may take only part of the text, so the rest is sent from where the last write
    // stopped.
    while (left > 0) {
        ssize_t n = write(m_stdin, p, left);
        if (n <= 0) {
            ADD_FAILURE() << "cannot write to the child: " << std::strerror(errno);
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
        // Buffered text is served before polling: "ab\ncd" returns "ab" and leaves "cd" for the
        // next call.
        auto newline = m_out_buffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = m_out_buffer.substr(0, newline);
            m_out_buffer.erase(0, newline + 1);
            return line;
        }
        if (m_out_ended) {
            if (m_out_buffer.empty()) {
                return std::nullopt;
            }
            // A last line without a newline is handed out once; the next call finds the buffer
            // empty and returns nothing.
            return std::exchange(m_out_buffer, std::string());
        }
        pollfd fds[2] = {{m_stdout, POLLIN, 0}, {m_stderr, POLLIN, 0}};
        int ready = poll(fds, 2, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // On a timeout a partial line stays in the buffer for a later call.
        if (ready <= 0) {
            return std::nullopt;
        }
        if (fds[1].revents != 0) {
            drain_stderr();
        }
        if (fds[0].revents != 0) {
            char buffer[4096];
            ssize_t n = read(m_stdout, buffer, sizeof buffer);
            if (n <= 0) {
                m_out_ended = true;
            } else {
                m_out_buffer.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
}

void ChildProcess::drain_stderr() {
    char buffer[4096];
    while (true) {
        ssize_t n = read(m_stderr, buffer, sizeof buffer);
        if (n <= 0) {
            return;
        }
        m_err.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string ChildProcess::error_output() {
    drain_stderr();
    return m_err;
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    // A reaped child cannot be waited for again, so later calls answer from the stored code.
    if (m_exit) {
        return m_exit;
    }
    auto deadline = Clock::now() + timeout;
    while (true) {
        int status = 0;
        pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // A child ended by SIGKILL (9) gives 137.
            m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            drain_stderr();
            return m_exit;
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        drain_stderr();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ChildProcess::kill_now() {
    // After reaping, the system may give the same pid to another process, hence the check of
    // m_exit.
    if (m_pid > 0 && !m_exit) {
        ::kill(m_pid, SIGKILL);
        wait_exit(std::chrono::seconds(30));
    }
}

std::optional<std::string> try_tool(const std::string& program, const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env_changes,
                                    std::chrono::milliseconds timeout) {
    ChildProcess child(program, args, env_changes);
    std::string output;
    auto deadline = Clock::now() + timeout;
    while (auto line = child.read_line(std::chrono::milliseconds(remaining_ms(deadline)))) {
        // The newline is put back on each line, so output "a" without one comes back as "a\n".
        output += *line + "\n";
    }
    // The extra second lets a child that has just closed its output finish exiting. An empty
    // result also differs from 0, so a child still running counts as failed, and the destructor
    // kills it.
    if (child.wait_exit(std::chrono::milliseconds(remaining_ms(deadline) + 1000)) != 0) {
        return std::nullopt;
    }
    return output;
}

std::string run_tool(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env_changes,
                     std::chrono::milliseconds timeout) {
    auto output = try_tool(program, args, env_changes, timeout);
    EXPECT_TRUE(output) << program << " failed";
    return output.value_or(std::string());
}

}  // namespace vaelora::test
