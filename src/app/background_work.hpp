#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace vaelora {

// Work that outlives the command that started it (download job, game watcher, exit task). Each piece runs
// on a thread of its own; the headless host waits for all of it before it exits.
class BackgroundWork {
  public:
    BackgroundWork() = default;
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // Throws std::system_error when no thread can be started; the work is then not counted.
    void spawn(std::function<void()> work);
    void wait_idle();

  private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::size_t m_running = 0;
};

}  // namespace vaelora
