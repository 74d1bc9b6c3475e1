/*
 * Runs a callable on a new POSIX thread with a chosen stack size and blocks until it ends.
 */
#include <pthread.h>

#include "shell/window_shell.hpp"

namespace vaelora::shell {

namespace {

void* run_work(void* arg) {
    const auto& work = *static_cast<const std::function<void()>*>(arg);
    try {
        work();
    } catch (...) {
        // The work reports its own outcome; nothing may escape the thread.
    }
    return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    pthread_t thread;
    // A size the system rejects stops the chain here, so no thread is created.
    bool started = pthread_attr_setstacksize(&attr, stack_size) == 0 &&
                   pthread_create(&thread, &attr, run_work, const_cast<std::function<void()>*>(&work)) == 0;
    pthread_attr_destroy(&attr);
    if (!started) {
        return false;
    }
    // The thread uses the caller's `work` by address, so returning before it ends could leave that
    // reference dangling.
    pthread_join(thread, nullptr);
    return true;
}

}  // namespace vaelora::shell
