#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaelora::test {

// A program run as a real child process, started directly (never through a shell), with its standard input
// and output on pipes. The system's part (starting, pipes, waiting, killing) is in posix/ and windows/.
class ChildProcess {
  public:
    struct Options {
        // A relative path is taken below the build's bin folder; on Windows a name without an extension
        // is its .exe.
        std::filesystem::path program;
        std::vector<std::string> args;  // UTF-8
        // Set (or, with nullopt, removed) on top of this process's environment; UTF-8.
        std::map<std::string, std::optional<std::string>> env;
        // Standard error kept for error_output(); otherwise it stays ours, so the child's complaints show in
        // the test's output.
        bool collect_errors = false;
    };

    // Throws std::runtime_error when the program cannot be started.
    explicit ChildProcess(const Options& options);
    // A child still running is killed and waited for.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes all of `bytes` to standard input; a failure (the child has gone) fails the test.
    void write(std::string_view bytes);
    void write_line(const std::string& line);
    void close_input();
    // The next line of standard output without its line end, or nothing when none comes in time or the
    // output ended (a last line without a line end comes whole first).
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Everything written to standard error so far (with collect_errors).
    std::string error_output();
    // The exit code (128 + signal when a signal ended it), or nothing when it still runs at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // Ends the process at once, as a crash or a power cut would (exit code 137 on Windows), and waits for it.
    void kill();
    [[nodiscard]] std::int64_t pid() const;

  private:
    struct Native;  // the system's handles
    // Some bytes of standard output: nothing when none came in time, an empty text at its end.
    std::optional<std::string> read_some(std::chrono::milliseconds timeout);

    std::unique_ptr<Native> m_native;
    std::string m_out;
    bool m_out_ended = false;
};

// Runs a program to its end and returns its standard output, or nothing when it does not exit 0.
std::optional<std::string> try_tool(const std::string& program, const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env_changes,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs a program to its end and returns its standard output; fails the test when it does not exit 0.
std::string run_tool(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env_changes,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace vaelora::test
