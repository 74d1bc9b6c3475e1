#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace vaelora::test {

// The headless command host as a real child process, spoken to in JSON lines.
class HostProcess {
  public:
    struct Options {
        std::vector<std::string> args;
        // Set (or, with nullopt, removed) on top of this process's environment.
        std::map<std::string, std::optional<std::string>> env;
        // The host binary's name in the build's bin folder (a test build of the host may differ).
        std::string program = "launcher-host";
    };

    explicit HostProcess(const Options& options);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Sends a request with a fresh id and returns the id.
    int send(const std::string& cmd, const Json& args = Json::object());
    // Writes one raw line (a newline is added).
    void send_raw(const std::string& line);
    void close_input();

    // The next output line, or nothing when none arrives in time (or the output ended).
    std::optional<Json> next_line(std::chrono::milliseconds timeout);
    // Reads until the answer to `id` arrives; events read meanwhile are kept in events().
    // Fails the test (and returns null) on time-out.
    Json wait_answer(int id, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Reads until an event named `name` arrives; returns its payload. Fails the test on time-out.
    Json wait_event(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Every event line seen so far, in order of arrival.
    [[nodiscard]] const std::vector<Json>& events() const { return m_events; }
    // Payloads of the events of one name seen so far.
    [[nodiscard]] std::vector<Json> events_named(const std::string& name) const;
    // Every line seen so far, in order.
    [[nodiscard]] const std::vector<Json>& lines() const { return m_lines; }

    // Waits for the process to end; its exit code (128 + signal when killed), or nothing on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    void kill(int signal);
    [[nodiscard]] pid_t pid() const { return m_pid; }
    // The most memory the running process has held so far (VmHWM), in bytes; 0 when it cannot be read.
    [[nodiscard]] std::size_t peak_memory() const;

  private:
    std::optional<Json> wait_line(const std::function<bool(const Json&)>& wanted,
                                  std::chrono::milliseconds timeout);
    bool fill(std::chrono::milliseconds timeout);

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_next_id = 1;
    std::string m_buffer;
    std::vector<Json> m_lines;
    std::vector<Json> m_events;
    std::vector<Json> m_pending;
    std::optional<int> m_exit;
};

}  // namespace vaelora::test
