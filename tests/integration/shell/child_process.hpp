#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vaelora::test {

// A program run as a real child process with its standard input and output on pipes (standard error
// collected separately), started without a shell.
class ChildProcess {
  public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env_changes);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void write_line(const std::string& line);
    // The next line of standard output, or nothing when none comes in time or the output ended.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Everything written to standard error so far.
    std::string error_output();
    // The exit code (128 + signal when killed), or nothing when the process is still running at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    void kill_now();
    [[nodiscard]] pid_t pid() const { return m_pid; }

  private:
    void drain_stderr();

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stderr = -1;
    std::string m_out_buffer;
    bool m_out_ended = false;
    std::string m_err;
    std::optional<int> m_exit;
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
