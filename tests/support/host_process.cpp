#include "support/host_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/environment.hpp"
#include "support/paths.hpp"

namespace vaelora::test {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

HostProcess::HostProcess(const Options& options) {
    // A host that has died makes writing a request fail with EPIPE, reported as a test failure, instead of
    // ending the test program.
    signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);

    std::string program = (bin_dir() / options.program).string();
    std::vector<std::string> args = {program};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    auto env = environment_with(options.env);
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    int rc = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
    m_stdin = in[1];
    m_stdout = out[0];
}

HostProcess::~HostProcess() {
    if (m_stdin >= 0) {
        close(m_stdin);
    }
    if (!m_exit && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_stdout >= 0) {
        close(m_stdout);
    }
}

int HostProcess::send(const std::string& cmd, const Json& args) {
    int id = m_next_id++;
    Json request = {{"id", id}, {"cmd", cmd}, {"args", args}};
    send_raw(request.dump());
    return id;
}

void HostProcess::send_raw(const std::string& line) {
    std::string data = line + "\n";
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = write(m_stdin, p, left);
        if (n <= 0) {
            ADD_FAILURE() << "writing to the host failed";
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void HostProcess::close_input() {
    if (m_stdin >= 0) {
        close(m_stdin);
        m_stdin = -1;
    }
}

bool HostProcess::fill(std::chrono::milliseconds timeout) {
    pollfd pfd{m_stdout, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) {
        return false;
    }
    char chunk[65536];
    ssize_t n = read(m_stdout, chunk, sizeof chunk);
    if (n <= 0) {
        return false;
    }
    m_buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<Json> HostProcess::next_line(std::chrono::milliseconds timeout) {
    if (!m_pending.empty()) {
        Json line = std::move(m_pending.front());
        m_pending.erase(m_pending.begin());
        return line;
    }
    auto deadline = Clock::now() + timeout;
    while (true) {
        auto nl = m_buffer.find('\n');
        if (nl != std::string::npos) {
            std::string text = m_buffer.substr(0, nl);
            m_buffer.erase(0, nl + 1);
            Json line = Json::parse(text, nullptr, false);
            if (line.is_discarded()) {
                ADD_FAILURE() << "host wrote a line that is not JSON: " << text;
                continue;
            }
            m_lines.push_back(line);
            if (line.contains("event")) {
                m_events.push_back(line);
            }
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !fill(left)) {
            return std::nullopt;
        }
    }
}

// The first line that `wanted` takes, within the time-out. Answers passed over stay pending for later
// waits; events passed over stay only in the recorded list.
std::optional<Json> HostProcess::wait_line(const std::function<bool(const Json&)>& wanted,
                                           std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::vector<Json> skipped;
    std::optional<Json> found;
    while (!found) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto line = next_line(std::max(left, std::chrono::milliseconds(0)));
        if (!line) {
            break;
        }
        if (wanted(*line)) {
            found = std::move(line);
        } else if (!line->contains("event")) {
            skipped.push_back(*line);
        }
    }
    m_pending.insert(m_pending.begin(), skipped.begin(), skipped.end());
    return found;
}

Json HostProcess::wait_answer(int id, std::chrono::milliseconds timeout) {
    auto line = wait_line([&](const Json& l) { return l.contains("id") && l["id"] == id; }, timeout);
    if (!line) {
        ADD_FAILURE() << "no answer to request " << id;
        return nullptr;
    }
    return *line;
}

Json HostProcess::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
    auto line = wait_line([&](const Json& l) { return l.contains("event") && l["event"] == name; }, timeout);
    if (!line) {
        ADD_FAILURE() << "no event " << name;
        return nullptr;
    }
    return (*line)["payload"];
}

std::vector<Json> HostProcess::events_named(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& e : m_events) {
        if (e["event"] == name) {
            out.push_back(e["payload"]);
        }
    }
    return out;
}

std::optional<int> HostProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (m_exit) {
        return m_exit;
    }
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        int status = 0;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_exit;
        }
        usleep(10000);
    }
    return std::nullopt;
}

void HostProcess::kill(int signal) {
    ::kill(m_pid, signal);
}

std::size_t HostProcess::peak_memory() const {
    std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            return std::stoull(line.substr(6)) * 1024;  // "VmHWM:   12345 kB"
        }
    }
    return 0;
}

}  // namespace vaelora::test
