#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace vaelora::test {

// A Windows program (the headless command host) as a real child process, spoken to in JSON lines over
// pipes. Its standard error stays ours, so its complaints show in the test's output.
class WindowsHost {
  public:
    struct Options {
        std::filesystem::path program;
        std::vector<std::string> args;  // UTF-8; each quoted for the child's command line
        // Set (or, with nullopt, removed) on top of this process's environment; UTF-8.
        std::map<std::string, std::optional<std::string>> env;
    };

    explicit WindowsHost(const Options& options);
    ~WindowsHost();
    WindowsHost(const WindowsHost&) = delete;
    WindowsHost& operator=(const WindowsHost&) = delete;

    // Sends a request with a fresh id and returns the id.
    int send(const std::string& cmd, const Json& args = Json::object());
    // Reads until the answer to `id` arrives; fails the test (and returns null) on time-out.
    Json wait_answer(int id, std::chrono::milliseconds timeout = std::chrono::seconds(90));
    // The payload of the next event named `name` not yet waited for (events that came before it are passed
    // over); reads on until one arrives. Fails the test on time-out.
    Json wait_event(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(90));
    // Payloads of the events of one name seen so far.
    [[nodiscard]] std::vector<Json> events_named(const std::string& name) const;

    // Ends the process at once, as a crash or a power cut would: its connections drop mid-transfer.
    void terminate();
    // Waits for the process to end; its exit code, or nothing on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  private:
    std::optional<Json> next_line(std::chrono::milliseconds timeout);

    void* m_process = nullptr;
    void* m_stdin = nullptr;
    void* m_stdout = nullptr;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<std::string> m_incoming;
    bool m_ended = false;
    int m_next_id = 1;
    std::vector<Json> m_pending;
    // Events that arrived while an answer was awaited, in order; wait_event looks there first.
    std::vector<Json> m_unclaimed;
    std::vector<Json> m_events;
};

// A Unix path (as CTest hands it over) as the Windows path wine maps it to, on drive Z:.
[[nodiscard]] std::filesystem::path from_unix(const std::string& unix_path);

// The text of a Windows path as UTF-8, for JSON and the host's environment.
[[nodiscard]] std::string utf8(const std::filesystem::path& path);
// A path from UTF-8 text, never through the narrow code page.
[[nodiscard]] std::filesystem::path utf8_path(const std::string& text);

}  // namespace vaelora::test
