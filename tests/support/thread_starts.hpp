#pragma once

#include <cstddef>
#include <limits>

#include "core/thread_start.hpp"

namespace vaelora::test {

// Every thread start from `first` on.
inline constexpr std::size_t EVERY_START = std::numeric_limits<std::size_t>::max();

// Makes the back end's thread starts `first` .. `first + count - 1` fail for one scope of a test, then
// lets every start succeed again.
class FailedThreadStarts {
  public:
    FailedThreadStarts(std::size_t first, std::size_t count) { fail_thread_starts(first, count); }
    ~FailedThreadStarts() { fail_thread_starts(0, 0); }
    FailedThreadStarts(const FailedThreadStarts&) = delete;
    FailedThreadStarts& operator=(const FailedThreadStarts&) = delete;
};

}  // namespace vaelora::test
