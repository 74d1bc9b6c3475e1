/*
 * Builds lines out of the raw chunks a child writes to standard output, and the run-to-the-end
 * helpers on top of that. Chunks from read_some gather in m_out until a newline turns up, and
 * whatever follows it stays there for the next read_line. run_tool only adds a test failure to
 * try_tool, which reads the output to its end before it asks for the exit code.
 */
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <utility>

// What every system's child process shares: lines out of the output, and running a tool to its end.
namespace vaelora::test {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

void ChildProcess::write_line(const std::string& line) {
    write(line + "\n");
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        if (const auto newline = m_out.find('\n'); newline != std::string::npos) {
            std::string line = m_out.substr(0, newline);
            m_out.erase(0, newline + 1);
            // A Windows program's text output ends its lines with "\r\n".
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            return line;
        }
        if (m_out_ended) {
            if (m_out.empty()) {
                return std::nullopt;
            }
            // The unfinished last line goes out once; this leaves m_out empty, so the next call
            // returns nothing.
            return std::exchange(m_out, std::string());
        }
        auto got = read_some(left_until(deadline));
        if (!got) {
            return std::nullopt;
        }
        // An empty chunk marks the end; the next pass then hands out what is left in m_out.
        m_out_ended = got->empty();
        m_out += *got;
    }
}

std::optional<std::string> try_tool(const std::string& program, const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env_changes,
                                    std::chrono::milliseconds timeout) {
    ChildProcess child({.program = program,
                        .args = args,
                        .env = {env_changes.begin(), env_changes.end()},
                        .collect_errors = true});
    std::string output;
    const auto deadline = Clock::now() + timeout;
    // The output is drained before the wait because a child blocked on a full pipe would never
    // exit.
    while (auto line = child.read_line(left_until(deadline))) {
        output += *line + "\n";
    }
    // A child still running yields an empty optional, which also differs from 0.
    if (child.wait_exit(left_until(deadline) + std::chrono::seconds(1)) != 0) {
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
