/*
 * Talks to a child process in JSON lines and sorts what comes back into answers and events.
 * next_line is the one place that reads from the child, and it records each parsed line as it
 * arrives. wait_line filters what next_line hands over and puts passed-over answers back into
 * m_pending, while wait_answer parks events in m_unclaimed for a later wait_event.
 */
#include "support/host_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace vaelora::test {

namespace {

using Clock = std::chrono::steady_clock;

bool is_event(const Json& line) {
    return line.contains("event");
}

}  // namespace

HostProcess::Options HostProcess::Options::installing_into(const std::filesystem::path& install,
                                                           std::vector<std::string> args) {
    Options options;
    options.args = std::move(args);
    options.env = {{"VAELORA_INSTALL_DIR", install.string()},
                   {"XDG_DATA_HOME", (install / "xdg-data").string()},
                   {"XDG_CONFIG_HOME", (install / "xdg-config").string()}};
    return options;
}

HostProcess::HostProcess(const Options& options)
    : m_child(
          {.program = options.program, .args = options.args, .env = options.env, .collect_errors = false}) {}

int HostProcess::send(const std::string& cmd, const Json& args) {
    const int id = m_next_id++;
    send_raw(Json({{"id", id}, {"cmd", cmd}, {"args", args}}).dump());
    return id;
}

void HostProcess::send_raw(const std::string& line) {
    m_child.write_line(line);
}

void HostProcess::close_input() {
    m_child.close_input();
}

std::optional<Json> HostProcess::next_line(std::chrono::milliseconds timeout) {
    // These lines were recorded when first read, so they are not added to m_lines again.
    if (!m_pending.empty()) {
        Json line = std::move(m_pending.front());
        m_pending.erase(m_pending.begin());
        return line;
    }
    // One deadline covers all reads, so lines that fail to parse do not extend the wait.
    const auto deadline = Clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto text = m_child.read_line(std::max(left, std::chrono::milliseconds(0)));
        if (!text) {
            return std::nullopt;
        }
        // The last argument turns exceptions off: bad text gives a discarded value instead.
        Json line = Json::parse(*text, nullptr, false);
        if (line.is_discarded()) {
            ADD_FAILURE() << "host wrote a line that is not JSON: " << *text;
            continue;
        }
        m_lines.push_back(line);
        if (is_event(line)) {
            m_events.push_back(line);
        }
        return line;
    }
}

std::optional<Json> HostProcess::wait_line(const std::function<bool(const Json&)>& wanted,
                                           std::chrono::milliseconds timeout,
                                           std::vector<Json>* passed_events) {
    const auto deadline = Clock::now() + timeout;
    // Kept apart from m_pending until the loop ends; put back at once, next_line would return the
    // same answer again and again.
    std::vector<Json> skipped;
    std::optional<Json> found;
    while (!found) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto line = next_line(std::max(left, std::chrono::milliseconds(0)));
        if (!line) {
            break;
        }
        if (wanted(*line)) {
            found = std::move(line);
        } else if (!is_event(*line)) {
            skipped.push_back(std::move(*line));
        } else if (passed_events != nullptr) {
            passed_events->push_back(std::move(*line));
        }
    }
    // Goes in front to keep the order of arrival: with answers 2, 3, 4 pending, a wait for 3 skips
    // 2 and leaves 2, 4.
    m_pending.insert(m_pending.begin(), skipped.begin(), skipped.end());
    return found;
}

Json HostProcess::wait_answer(int id, std::chrono::milliseconds timeout) {
    auto line = wait_line([&](const Json& l) { return !is_event(l) && l.contains("id") && l["id"] == id; },
                          timeout, &m_unclaimed);
    if (!line) {
        ADD_FAILURE() << "no answer to request " << id;
        return nullptr;
    }
    return *line;
}

Json HostProcess::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
    const auto named = [&](const Json& l) { return is_event(l) && l["event"] == name; };
    const auto early = std::ranges::find_if(m_unclaimed, named);
    if (early != m_unclaimed.end()) {
        Json payload = (*early)["payload"];
        // Erases the match and what came before it: with A, B, C parked, a wait for B leaves only
        // C.
        m_unclaimed.erase(m_unclaimed.begin(), early + 1);
        return payload;
    }
    // None of the parked events has this name, and all came before the one read next, so they
    // count as passed over.
    m_unclaimed.clear();
    auto line = wait_line(named, timeout, nullptr);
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
    return m_child.wait_exit(timeout);
}

void HostProcess::kill() {
    m_child.kill();
}

std::size_t HostProcess::peak_memory() const {
    std::ifstream status("/proc/" + std::to_string(m_child.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            // stoull skips the blanks and stops at " kB"; 12345 gives 12641280 bytes.
            return std::stoull(line.substr(6)) * 1024;  // "VmHWM:   12345 kB"
        }
    }
    return 0;
}

}  // namespace vaelora::test
