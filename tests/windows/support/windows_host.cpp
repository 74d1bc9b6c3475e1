/*
 * Starts a child process with pipes as its standard input and output and exchanges JSON lines with
 * it. A reader thread cuts the child's output into lines and queues them; the test's thread takes
 * them through next_line, on which wait_answer and wait_event are built. What one of these reads
 * but does not want is parked for the other, answers in m_pending and events in m_unclaimed. The
 * mutex covers just the queue and m_ended, so the public methods expect a single calling thread.
 */
#include "windows_host.hpp"

#include <windows.h>

#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/windows/text.hpp"

namespace vaelora::test {

namespace {

using Clock = std::chrono::steady_clock;

// value() throws when the text cannot be converted, so a bad argument stops the start instead of
// reaching the child altered.
std::wstring wide(const std::string& text) {
    return platform::windows::widen(text).value();
}

// Call this straight after the failing call: a later Win32 call may overwrite the thread's last
// error.
std::string describe_last_error() {
    return std::system_category().message(static_cast<int>(GetLastError()));
}

// This process's environment with `changes` applied, as the sorted block CreateProcessW takes.
std::wstring environment_block(const std::map<std::string, std::optional<std::string>>& changes) {
    // Names compare without regard to case, as Windows treats them: a change to "path" replaces
    // the value of an inherited "Path" instead of adding a second entry.
    std::map<std::wstring, std::wstring, bool (*)(const std::wstring&, const std::wstring&)> entries(
        [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* at = block; *at != L'\0'; at += wcslen(at) + 1) {
        const std::wstring entry(at);
        // Entries such as "=C:=C:\..." start with "=": the name runs to the second "=".
        const auto eq = entry.find(L'=', 1);
        // "A=1" gives the name "A" and the value "1"; "=C:=C:\x" gives "=C:" and "C:\x".
        if (eq != std::wstring::npos) {
            entries[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    FreeEnvironmentStringsW(block);
    for (const auto& [name, value] : changes) {
        if (value) {
            entries[wide(name)] = wide(*value);
        } else {
            entries.erase(wide(name));
        }
    }
    std::wstring out;
    for (const auto& [name, value] : entries) {
        out += name + L"=" + value;
        out.push_back(L'\0');
    }
    // Each entry ends with its own null; this extra one ends the block.
    out.push_back(L'\0');
    return out;
}

}  // namespace

WindowsHost::WindowsHost(const Options& options) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE child_in = nullptr;
    HANDLE child_out = nullptr;
    HANDLE our_in = nullptr;
    HANDLE our_out = nullptr;
    if (!CreatePipe(&child_in, &our_in, &inheritable, 0) ||
        !CreatePipe(&our_out, &child_out, &inheritable, 0)) {
        throw std::runtime_error("cannot create pipes: " + describe_last_error());
    }
    // Our ends stay ours.
    SetHandleInformation(our_in, HANDLE_FLAG_INHERIT, 0);
    // If the child held a copy of our_in, it would keep its own input open and closing ours would
    // not give it end of input.
    SetHandleInformation(our_out, HANDLE_FLAG_INHERIT, 0);
    HANDLE child_err = nullptr;
    // The copy is inheritable whatever our own handle is, and closing it after the start leaves
    // our standard error open.
    DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &child_err, 0,
                    TRUE, DUPLICATE_SAME_ACCESS);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in;
    startup.hStdOutput = child_out;
    startup.hStdError = child_err;

    std::wstring command = L"\"" + options.program.wstring() + L"\"";
    for (const auto& arg : options.args) {
        command += L" \"" + wide(arg) + L"\"";
    }
    std::wstring environment = environment_block(options.env);
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, hence the mutable buffer. TRUE lets the pipe
    // ends through to the child, and the flag says that the environment block is UTF-16.
    const BOOL started =
        CreateProcessW(options.program.c_str(), command.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &info);
    // Taken before the CloseHandle calls, which may change the last error.
    const std::string failure = started ? "" : describe_last_error();
    // The child has its own copies by now. Were child_out left open here, the pipe would still
    // have a writer and the reader would never see its end.
    CloseHandle(child_in);
    CloseHandle(child_out);
    if (child_err != nullptr) {
        CloseHandle(child_err);
    }
    if (!started) {
        CloseHandle(our_in);
        CloseHandle(our_out);
        throw std::runtime_error("cannot start " + utf8(options.program) + ": " + failure);
    }
    CloseHandle(info.hThread);
    // Set before the reader starts, because the reader uses m_stdout.
    m_process = info.hProcess;
    m_stdin = our_in;
    m_stdout = our_out;
    // Pipes on Windows have no poll(); a reader thread turns the output into lines.
    m_reader = std::thread([this] {
        std::string buffer;
        char chunk[65536];
        DWORD got = 0;
        // ReadFile fails once the last write end is closed and the pipe is drained, which ends the
        // loop.
        while (ReadFile(m_stdout, chunk, sizeof chunk, &got, nullptr) && got > 0) {
            buffer.append(chunk, got);
            std::size_t nl;
            // One read may bring several lines or part of one: "a\nb" queues "a" and keeps "b"
            // until its newline comes.
            while ((nl = buffer.find('\n')) != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                std::lock_guard lock(m_mutex);
                m_incoming.push_back(std::move(line));
                m_arrived.notify_all();
            }
        }
        // Set under the lock, so a waiter cannot check m_ended, miss the change and then sleep
        // through the notification.
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_arrived.notify_all();
    });
}

WindowsHost::~WindowsHost() {
    if (m_stdin != nullptr) {
        CloseHandle(m_stdin);
    }
    // A wait of zero only asks whether the process still runs; one that does is ended without a
    // grace period.
    if (WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT) {
        TerminateProcess(m_process, 1);
    }
    WaitForSingleObject(m_process, 30000);
    // The reader gets out of ReadFile when the child's end of the pipe closes, so the join follows
    // the process's end and comes before the handle it reads from is closed.
    m_reader.join();
    CloseHandle(m_stdout);
    CloseHandle(m_process);
}

int WindowsHost::send(const std::string& cmd, const Json& args) {
    const int id = m_next_id++;
    // dump() without an indent keeps the object on one line, so the newline marks the end of the
    // request.
    const std::string line = Json({{"id", id}, {"cmd", cmd}, {"args", args}}).dump() + "\n";
    DWORD written = 0;
    if (!WriteFile(m_stdin, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
        written != line.size()) {
        ADD_FAILURE() << "writing to the host failed: " << describe_last_error();
    }
    return id;
}

std::optional<Json> WindowsHost::next_line(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    // The end of output also wakes the wait, but lines queued before it are still handed out
    // first.
    if (!m_arrived.wait_for(lock, timeout, [&] { return !m_incoming.empty() || m_ended; }) ||
        m_incoming.empty()) {
        return std::nullopt;
    }
    std::string text = std::move(m_incoming.front());
    m_incoming.pop_front();
    // Parsing needs no lock, and the reader can go on queueing meanwhile.
    lock.unlock();
    Json line = Json::parse(text, nullptr, false);
    if (line.is_discarded()) {
        ADD_FAILURE() << "host wrote a line that is not JSON: " << text;
        // An empty object rather than nullopt, which the callers take for a time-out.
        return Json::object();
    }
    if (line.contains("event")) {
        m_events.push_back(line);
    }
    return line;
}

Json WindowsHost::wait_answer(int id, std::chrono::milliseconds timeout) {
    // Answers may come in another order than their requests, so one read during an earlier wait is
    // looked for first.
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if ((*it)["id"] == id) {
            Json found = std::move(*it);
            m_pending.erase(it);
            return found;
        }
    }
    // One deadline covers all lines read, so a steady stream of events cannot stretch the wait.
    const auto deadline = Clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Past the deadline the time left is negative; zero still takes a line that is already
        // queued.
        auto line = next_line(std::max(left, std::chrono::milliseconds(0)));
        if (!line) {
            ADD_FAILURE() << "no answer to request " << id;
            return nullptr;
        }
        if (line->contains("id") && (*line)["id"] == id) {
            return *line;
        }
        if (line->contains("event")) {
            m_unclaimed.push_back(std::move(*line));
        } else {
            m_pending.push_back(std::move(*line));
        }
    }
}

Json WindowsHost::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
    // An event may have arrived while an answer was awaited (a command reports before it answers).
    for (auto it = m_unclaimed.begin(); it != m_unclaimed.end(); ++it) {
        if ((*it)["event"] == name) {
            Json payload = (*it)["payload"];
            // Drops the match and what came before it: from a, b, c a wait for b leaves c.
            m_unclaimed.erase(m_unclaimed.begin(), it + 1);
            return payload;
        }
    }
    m_unclaimed.clear();
    const auto deadline = Clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto line = next_line(std::max(left, std::chrono::milliseconds(0)));
        if (!line) {
            ADD_FAILURE() << "no event " << name;
            return nullptr;
        }
        if (line->contains("event") && (*line)["event"] == name) {
            return (*line)["payload"];
        }
        // Other events are passed over here and remain only in m_events; answers are kept for
        // wait_answer.
        if (!line->contains("event")) {
            m_pending.push_back(std::move(*line));
        }
    }
}

// Takes nothing away from wait_event, and sees only lines that a wait has already read.
std::vector<Json> WindowsHost::events_named(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& e : m_events) {
        if (e["event"] == name) {
            out.push_back(e["payload"]);
        }
    }
    return out;
}

void WindowsHost::terminate() {
    TerminateProcess(m_process, 137);
}

std::optional<int> WindowsHost::wait_exit(std::chrono::milliseconds timeout) {
    // The exit code is final only after a successful wait, so it is not asked for earlier.
    if (WaitForSingleObject(m_process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(m_process, &code);
    return static_cast<int>(code);
}

std::filesystem::path from_unix(const std::string& unix_path) {
    // "/tmp/a" becomes "Z:\tmp\a".
    std::string text = "Z:" + unix_path;
    std::replace(text.begin(), text.end(), '/', '\\');
    return utf8_path(text);
}

std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace vaelora::test
