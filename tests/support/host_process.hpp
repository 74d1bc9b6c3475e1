#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/child_process.hpp"

namespace vaelora::test {

// The headless command host (or another program of the build) as a real child process, spoken to in JSON
// lines; the same driver on every system, over ChildProcess. Its standard error stays ours.
class HostProcess {
  public:
    struct Options {
        std::vector<std::string> args;
        // Set (or, with nullopt, removed) on top of this process's environment.
        std::map<std::string, std::optional<std::string>> env;
        // The program: a name in the build's bin folder (a test build of the host may differ) or a path.
        std::filesystem::path program = "launcher-host";

        // A host that installs into `install` and keeps its own records below it, with these arguments.
        static Options installing_into(const std::filesystem::path& install, std::vector<std::string> args);
    };

    explicit HostProcess(const Options& options);
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    // Sends a request with a fresh id and returns the id.
    int send(const std::string& cmd, const Json& args = Json::object());
    // Writes one raw line (a newline is added).
    void send_raw(const std::string& line);
    void close_input();

    // The next output line (an answer passed over by an earlier wait first), or nothing when none arrives in
    // time (or the output ended).
    std::optional<Json> next_line(std::chrono::milliseconds timeout);
    // Reads until the answer to `id` arrives; answers to other requests stay for later waits, and events read
    // meanwhile stay for the next wait_event. Fails the test (and returns null) on time-out.
    Json wait_answer(int id, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The payload of the next event named `name`: first among those that arrived while an answer was awaited
    // (a command may report before it answers; those before it are passed over), else the next one read.
    // Fails the test on time-out.
    Json wait_event(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Every event line seen so far, in order of arrival.
    [[nodiscard]] const std::vector<Json>& events() const { return m_events; }
    // Payloads of the events of one name seen so far.
    [[nodiscard]] std::vector<Json> events_named(const std::string& name) const;
    // Every line seen so far, in order.
    [[nodiscard]] const std::vector<Json>& lines() const { return m_lines; }

    // Waits for the process to end; its exit code (128 + signal when a signal ended it), or nothing on
    // time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // Ends the process at once, as a crash or a power cut would: its connections drop mid-transfer.
    void kill();
    [[nodiscard]] std::int64_t pid() const { return m_child.pid(); }
    // The most memory the running process has held so far (VmHWM), in bytes; 0 when it cannot be read.
    [[nodiscard]] std::size_t peak_memory() const;

  private:
    // The first line `wanted` takes, within the time-out; answers passed over stay pending, events passed
    // over go to `passed_events` when given.
    std::optional<Json> wait_line(const std::function<bool(const Json&)>& wanted,
                                  std::chrono::milliseconds timeout, std::vector<Json>* passed_events);

    ChildProcess m_child;
    int m_next_id = 1;
    std::vector<Json> m_lines;
    std::vector<Json> m_events;
    std::vector<Json> m_pending;
    // Events that arrived while an answer was awaited, in order; wait_event looks there first.
    std::vector<Json> m_unclaimed;
};

}  // namespace vaelora::test
