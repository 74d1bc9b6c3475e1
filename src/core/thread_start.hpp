#pragma once

#include <cstddef>
#include <thread>
#include <utility>

namespace vaelora {

// Called before the back end starts a thread of its own. Throws std::system_error
// (resource_unavailable_try_again), as a thread constructor does when the system has no thread to give, when
// fail_thread_starts has chosen this start to fail; otherwise does nothing.
void check_thread_start();

// A thread for the back end's own work, started through check_thread_start, so that a test can make any
// given start fail and show that its caller still ends cleanly.
template <class... Args>
[[nodiscard]] std::jthread start_thread(Args&&... args) {
    check_thread_start();
    return std::jthread(std::forward<Args>(args)...);
}

// For tests: counting the starts from the next one as 1, starts `first` .. `first + count - 1` fail. A
// `first` of 0 lets every start succeed again.
void fail_thread_starts(std::size_t first, std::size_t count);

}  // namespace vaelora
