/*
 * Runs a program from bin_dir() and lets a test feed its input, collect its output, wait for it
 * and end it. The constructor makes the pipes, gives the child one end of each and closes this
 * process's copies of those ends, since a reader sees the end only when no write end is left open.
 * Each reader then moves chunks into a queue that read_some or error_output looks at. Tear-down
 * closes the input, ends the process and only then joins the readers, which would otherwise still
 * be blocked on a live pipe.
 */
#include "support/child_process.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/windows/text.hpp"
#include "support/paths.hpp"

// Child processes on Windows: CreateProcessW with pipes; pipes have no poll(), so a reader thread per
// collected output turns it into chunks.
namespace vaelora::test {

namespace {

std::wstring wide(const std::string& text) {
    return platform::windows::widen(text).value();
}

std::string describe_last_error() {
    // Call this straight after the failing call: a later Windows call may overwrite the last
    // error.
    return std::system_category().message(static_cast<int>(GetLastError()));
}

// This process's environment with `changes` applied, as the sorted block CreateProcessW takes.
std::wstring environment_block(const std::map<std::string, std::optional<std::string>>& changes) {
    // Names compare without regard to case, as Windows treats them, so a change to "PATH" replaces
    // an inherited "Path" instead of adding a second entry. The same order sorts the block.
    std::map<std::wstring, std::wstring, bool (*)(const std::wstring&, const std::wstring&)> entries(
        [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
    wchar_t* block = GetEnvironmentStringsW();
    // The block is a run of null-terminated texts closed by an empty one; each step skips a text
    // and its terminator.
    for (const wchar_t* at = block; *at != L'\0'; at += wcslen(at) + 1) {
        const std::wstring entry(at);
        // Entries such as "=C:=C:\..." start with "=": the name runs to the second "=".
        const auto eq = entry.find(L'=', 1);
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
    // One more null ends the whole block: A=1 and B=2 become "A=1\0B=2\0\0".
    out.push_back(L'\0');
    return out;
}

// Reads a pipe to its end on a thread of its own; what arrives waits in a queue.
class PipeReader {
  public:
    explicit PipeReader(HANDLE pipe) : m_pipe(pipe) {
        // Started in the body and not in the initialiser list, because the mutex, the condition
        // and the queue are declared after m_thread and would not exist yet.
        m_thread = std::thread([this] {
            char chunk[65536];
            DWORD got = 0;
            // The blocking read happens without the lock, so next() and all() stay usable
            // meanwhile. It fails once all write ends are closed, which ends the loop.
            while (ReadFile(m_pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) {
                std::lock_guard lock(m_mutex);
                m_chunks.emplace_back(chunk, got);
                m_arrived.notify_all();
            }
            std::lock_guard lock(m_mutex);
            m_ended = true;
            m_arrived.notify_all();
        });
    }
    ~PipeReader() {
        // Waits for the end of the pipe, so the child's write ends must be closed or about to
        // close. The handle goes only after the thread has stopped using it.
        m_thread.join();
        CloseHandle(m_pipe);
    }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    // The next chunk, nothing on time-out, an empty text at the end.
    std::optional<std::string> next(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_mutex);
        if (!m_arrived.wait_for(lock, timeout, [&] { return !m_chunks.empty() || m_ended; })) {
            return std::nullopt;
        }
        // The end is reported only once the queue is empty, so chunks that arrived just before it
        // are still delivered. Later calls keep returning the empty text.
        if (m_chunks.empty()) {
            return std::string();
        }
        std::string chunk = std::move(m_chunks.front());
        m_chunks.pop_front();
        return chunk;
    }

    // Everything that arrived so far.
    std::string all() {
        // The chunks stay in the queue, so repeated calls return the text from its start again;
        // anything taken by next() is missing from it.
        std::lock_guard lock(m_mutex);
        std::string text;
        for (const auto& chunk : m_chunks) {
            text += chunk;
        }
        return text;
    }

  private:
    HANDLE m_pipe;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<std::string> m_chunks;
    bool m_ended = false;
};

}  // namespace

struct ChildProcess::Native {
    HANDLE process = nullptr;
    // Null once closed, which lets close_input() run a second time from the destructor.
    HANDLE in = nullptr;
    std::int64_t id = 0;
    std::unique_ptr<PipeReader> out;
    std::unique_ptr<PipeReader> err;  // with collect_errors
};

namespace {

void close_all(std::initializer_list<HANDLE> handles) {
    for (HANDLE handle : handles) {
        if (handle != nullptr) {
            CloseHandle(handle);
        }
    }
}

}  // namespace

ChildProcess::ChildProcess(const Options& options) : m_native(std::make_unique<Native>()) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Standard input, output and error: the child's ends and ours.
    HANDLE theirs[3] = {};
    HANDLE ours[3] = {};
    // CreatePipe gives the read end first. The child reads its input and writes its output, so its
    // end is the first one here and the second one for the other two pipes.
    if (!CreatePipe(&theirs[0], &ours[0], &inheritable, 0) ||
        !CreatePipe(&ours[1], &theirs[1], &inheritable, 0) ||
        (options.collect_errors && !CreatePipe(&ours[2], &theirs[2], &inheritable, 0))) {
        throw std::runtime_error("cannot create pipes: " + describe_last_error());
    }
    // Our ends stay ours.
    for (HANDLE own : ours) {
        if (own != nullptr) {
            // If the child inherited our write end of its own input, closing ours would never let
            // it see the end of that input.
            SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);
        }
    }
    if (!options.collect_errors) {
        // The child shares this process's standard error through an inheritable duplicate. ours[2]
        // stays null, which later means that no reader is made.
        DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &theirs[2],
                        0, TRUE, DUPLICATE_SAME_ACCESS);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = theirs[0];
    startup.hStdOutput = theirs[1];
    startup.hStdError = theirs[2];

    std::filesystem::path program = bin_dir() / options.program;
    if (!program.has_extension()) {
        program += ".exe";
    }
    std::wstring command = L"\"" + program.wstring() + L"\"";
    for (const auto& arg : options.args) {
        command += L" \"" + wide(arg) + L"\"";
    }
    std::wstring environment = environment_block(options.env);
    PROCESS_INFORMATION info{};
    const BOOL started =
        CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                       environment.data(), nullptr, &startup, &info);
    // Taken before the handles are closed, as that could replace the error.
    const std::string failure = started ? "" : describe_last_error();
    close_all({theirs[0], theirs[1], theirs[2]});
    if (!started) {
        close_all({ours[0], ours[1], ours[2]});
        const std::u8string name = program.u8string();
        throw std::runtime_error("cannot start " + std::string(name.begin(), name.end()) + ": " + failure);
    }
    CloseHandle(info.hThread);
    m_native->process = info.hProcess;
    m_native->id = info.dwProcessId;
    m_native->in = ours[0];
    m_native->out = std::make_unique<PipeReader>(ours[1]);
    if (ours[2] != nullptr) {
        m_native->err = std::make_unique<PipeReader>(ours[2]);
    }
}

ChildProcess::~ChildProcess() {
    close_input();
    kill();
    // The readers end with the process's pipes and are joined here.
    m_native->out.reset();
    m_native->err.reset();
    CloseHandle(m_native->process);
}

void ChildProcess::write(std::string_view bytes) {
    DWORD written = 0;
    // The pipe blocks: when its buffer is full this waits until the child reads. A failure is
    // recorded in the running test, which then goes on.
    if (!WriteFile(m_native->in, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size()) {
        ADD_FAILURE() << "cannot write to the child: " << describe_last_error();
    }
}

void ChildProcess::close_input() {
    if (m_native->in != nullptr) {
        CloseHandle(m_native->in);
        m_native->in = nullptr;
    }
}

std::optional<std::string> ChildProcess::read_some(std::chrono::milliseconds timeout) {
    return m_native->out->next(timeout);
}

std::string ChildProcess::error_output() {
    return m_native->err ? m_native->err->all() : std::string();
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    // On time-out the process is left running and can be waited for again.
    if (WaitForSingleObject(m_native->process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(m_native->process, &code);
    // Codes with the top bit set come out negative: 0xC0000005 becomes -1073741819.
    return static_cast<int>(code);
}

void ChildProcess::kill() {
    // A wait of zero only asks whether the process still runs, so one that has already exited
    // keeps its own code instead of getting 137. Termination is not immediate, hence the second
    // wait of up to 30 seconds.
    if (WaitForSingleObject(m_native->process, 0) == WAIT_TIMEOUT) {
        TerminateProcess(m_native->process, 137);
    }
    WaitForSingleObject(m_native->process, 30000);
}

std::int64_t ChildProcess::pid() const {
    return m_native->id;
}

}  // namespace vaelora::test
