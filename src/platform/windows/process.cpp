/*
 * Starts a program as a child process and lets the caller wait for its exit code. spawn_process
 * duplicates the standard handles, names just those duplicates in an attribute list, and wraps the
 * new process handle in a Process. That Process owns the handle until wait() takes it or the
 * destructor closes it, so an exit code can be asked for once. Win32 failures come back as
 * LauncherError values built from the thread's last error.
 */
#include "platform/process.hpp"

#include <windows.h>

#include <bit>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace vaelora::platform {

namespace {

// Marks a Process that owns nothing, after a move or a wait. A successful CreateProcessW does not
// yield a null handle, so zero is free for this.
constexpr std::intptr_t NO_PROCESS = 0;

// Reads the calling thread's last-error value, so it has to run before clean-up calls such as
// CloseHandle, which may replace that value.
LauncherError last_error(std::string_view context) {
    return LauncherError::from_io(std::error_code(static_cast<int>(GetLastError()), std::system_category()),
                                  context);
}

HANDLE native(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// A standard handle of ours as an inheritable duplicate, so the child gets the same console or pipes.
// Absent handles (a program without a console) are passed on as they are.
class InheritedHandle {
  public:
    // Three outcomes: an absent handle is passed through unowned, a duplicated one is owned, and a
    // failed duplication leaves null, so the start goes on without that stream.
    explicit InheritedHandle(DWORD which) {
        HANDLE own = GetStdHandle(which);
        if (own == nullptr || own == INVALID_HANDLE_VALUE) {
            m_handle = own;
            return;
        }
        // This is a pseudo handle for the current process, so it needs no closing.
        HANDLE process = GetCurrentProcess();
        // TRUE makes the duplicate inheritable; the original keeps its own inheritance setting. If
        // output and error share one handle, each still gets a duplicate of its own.
        if (DuplicateHandle(process, own, process, &m_handle, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
            m_owned = true;
        } else {
            m_handle = nullptr;
        }
    }
    ~InheritedHandle() {
        if (m_owned) {
            CloseHandle(m_handle);
        }
    }
    InheritedHandle(const InheritedHandle&) = delete;
    InheritedHandle& operator=(const InheritedHandle&) = delete;

    [[nodiscard]] HANDLE get() const { return m_handle; }

  private:
    HANDLE m_handle = nullptr;
    // Set only after a successful duplication, so the destructor never closes a value that came
    // straight from GetStdHandle.
    bool m_owned = false;
};

// The attribute list of an extended start-up record, freed on every way out.
class AttributeList {
  public:
    AttributeList() = default;
    // The body runs before the members are destroyed, so m_storage still backs the list when it is
    // deleted.
    ~AttributeList() {
        if (m_list != nullptr) {
            DeleteProcThreadAttributeList(m_list);
        }
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;

    [[nodiscard]] bool init(DWORD count) {
        SIZE_T size = 0;
        // This call is expected to fail: with no buffer it only reports the bytes needed for count
        // attributes. A size still at zero means even that did not work, which the check below
        // catches.
        InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        m_storage.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_storage.data());
        if (size == 0 || !InitializeProcThreadAttributeList(list, count, 0, &size)) {
            return false;
        }
        // Stored only once the list is initialised, so the destructor does not delete raw bytes.
        // From here on m_storage must not be resized, because m_list points into it.
        m_list = list;
        return true;
    }
    [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const { return m_list; }

  private:
    std::vector<unsigned char> m_storage;
    LPPROC_THREAD_ATTRIBUTE_LIST m_list = nullptr;
};

}  // namespace

// The source keeps its id but gives up the handle, so only one of the two objects closes it.
Process::Process(Process&& other) noexcept
    : m_handle(std::exchange(other.m_handle, NO_PROCESS)), m_id(other.m_id) {}

Process& Process::operator=(Process&& other) noexcept {
    // Without this check a self-assignment would close the handle and then keep the closed value.
    if (this != &other) {
        if (m_handle != NO_PROCESS) {
            CloseHandle(native(m_handle));
        }
        m_handle = std::exchange(other.m_handle, NO_PROCESS);
        m_id = other.m_id;
    }
    return *this;
}

// Closing the handle does not end the process; it runs on alone.
Process::~Process() {
    if (m_handle != NO_PROCESS) {
        CloseHandle(native(m_handle));
    }
}

// Blocks without a time limit and uses up the handle, whether it succeeds or fails. A second call
// gets the error above the wait, and the destructor finds nothing left to close.
std::expected<int, LauncherError> Process::wait() {
    if (m_handle == NO_PROCESS) {
        return std::unexpected(LauncherError::io("the process has already been waited for"));
    }
    HANDLE process = native(std::exchange(m_handle, NO_PROCESS));
    std::expected<int, LauncherError> result;
    DWORD code = 0;
    if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
        result = std::unexpected(last_error("waiting for process " + std::to_string(m_id)));
    } else if (!GetExitCodeProcess(process, &code)) {
        // The code is read only after the wait has succeeded; a process still running would report
        // STILL_ACTIVE (259) instead of a real exit code.
        result = std::unexpected(last_error("reading the exit code of process " + std::to_string(m_id)));
    } else {
        // Keeps the 32 bits and reads them as signed: 0xC0000005 becomes -1073741819.
        result = std::bit_cast<std::int32_t>(code);
    }
    CloseHandle(process);
    return result;
}

std::expected<Process, LauncherError> spawn_process(const std::filesystem::path& program,
                                                    const std::optional<std::filesystem::path>& working_dir) {
    std::error_code ec;
    // A relative program path is resolved against this process's current directory, not against
    // working_dir.
    const std::filesystem::path absolute = std::filesystem::absolute(program, ec);
    if (ec) {
        return std::unexpected(LauncherError::from_io(ec, "cannot start " + path_text(program)));
    }
    const std::wstring application = absolute.wstring();
    // The command line holds only the quoted program path (a path cannot contain a quote); it must be
    // writable for CreateProcessW.
    std::wstring command_line = L"\"" + application + L"\"";
    std::wstring folder = working_dir ? working_dir->wstring() : std::wstring();

    // The duplicates live until the function returns. By then the child has its own copies, and
    // closing ours keeps this process from holding extra pipe ends open, which would delay
    // end-of-file for a reader.
    InheritedHandle input(STD_INPUT_HANDLE);
    InheritedHandle output(STD_OUTPUT_HANDLE);
    InheritedHandle error(STD_ERROR_HANDLE);
    STARTUPINFOEXW startup{};
    // The size of the extended record, not of the inner one; it belongs together with
    // EXTENDED_STARTUPINFO_PRESENT in the CreateProcessW call.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.get();
    startup.StartupInfo.hStdError = error.get();

    // The child inherits the three standard handles and nothing else: every other inheritable handle of
    // this process (a library's, another thread's pipe) stays here.
    std::vector<HANDLE> inherited;
    for (HANDLE handle : {input.get(), output.get(), error.get()}) {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            inherited.push_back(handle);
        }
    }
    // Declared after inherited and so destroyed before it: the attribute refers to that vector's
    // memory, which must stay in place until the list is deleted.
    AttributeList attributes;
    // With no usable handle there is nothing to list, so lpAttributeList stays null and
    // inheritance is switched off in the call below.
    if (!inherited.empty()) {
        if (!attributes.init(1) ||
            !UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                       inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                       nullptr)) {
            return std::unexpected(last_error("cannot start " + path_text(absolute)));
        }
        startup.lpAttributeList = attributes.get();
    }

    PROCESS_INFORMATION info{};
    // A null folder pointer starts the child in this process's current directory.
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr,
                        inherited.empty() ? FALSE : TRUE, EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        working_dir ? folder.c_str() : nullptr, &startup.StartupInfo, &info)) {
        return std::unexpected(last_error("cannot start " + path_text(absolute)));
    }
    // CreateProcessW returns two handles. The thread's is not needed and would leak if left open;
    // the process handle passes to the returned Process.
    CloseHandle(info.hThread);
    return Process(reinterpret_cast<std::intptr_t>(info.hProcess),
                   static_cast<std::int64_t>(info.dwProcessId));
}

std::expected<void, LauncherError> ensure_executable(const std::filesystem::path& /*file*/) {
    // Windows decides by the file name's extension; there is no mode to set.
    return {};
}

}  // namespace vaelora::platform
