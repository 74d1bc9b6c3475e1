#include "app/background_work.hpp"

#include <thread>

#include "core/thread_start.hpp"

namespace vaelora {

void BackgroundWork::spawn(std::function<void()> work) {
    {
        std::lock_guard lock(m_mutex);
        ++m_running;
    }
    auto finished = [this] {
        std::lock_guard lock(m_mutex);
        if (--m_running == 0) {
            m_idle.notify_all();
        }
    };
    try {
        check_thread_start();
        std::thread([work = std::move(work), finished] {
            try {
                work();
            } catch (...) {
                // Background work reports its own outcome through events; nothing may escape its thread.
            }
            finished();
        }).detach();
    } catch (...) {
        // No thread: the work never runs, so it must not be waited for.
        finished();
        throw;
    }
}

void BackgroundWork::wait_idle() {
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_running == 0; });
}

}  // namespace vaelora
