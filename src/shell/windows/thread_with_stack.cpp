#include "platform/windows/text.hpp"  // windows.h with the project's settings

#include "shell/window_shell.hpp"

namespace vaelora::shell {

namespace {

DWORD WINAPI run_work(LPVOID arg) {
    const auto& work = *static_cast<const std::function<void()>*>(arg);
    try {
        work();
    } catch (...) {
        // The work reports its own outcome; nothing may escape the thread.
    }
    return 0;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work) {
    HANDLE thread = ::CreateThread(nullptr, stack_size, run_work, const_cast<std::function<void()>*>(&work),
                                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        return false;
    }
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    return true;
}

}  // namespace vaelora::shell
