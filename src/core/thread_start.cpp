/*
 * Throws for thread starts inside a chosen window, counting them only while fail_first is nonzero.
 */
#include "core/thread_start.hpp"

#include <atomic>
#include <system_error>

namespace vaelora {

namespace {

std::atomic<std::size_t> started{0};
std::atomic<std::size_t> fail_first{0};
std::atomic<std::size_t> fail_count{0};

}  // namespace

void check_thread_start() {
    const std::size_t first = fail_first.load(std::memory_order_acquire);
    if (first == 0) {
        return;
    }
    const std::size_t n = started.fetch_add(1, std::memory_order_acq_rel) + 1;
    // The first test keeps the unsigned subtraction from wrapping: with first 3 and count 2,
    // starts 3 and 4 throw.
    if (n >= first && n - first < fail_count.load(std::memory_order_acquire)) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "no thread can be started");
    }
}

void fail_thread_starts(std::size_t first, std::size_t count) {
    fail_first.store(0, std::memory_order_release);
    started.store(0, std::memory_order_release);
    fail_count.store(count, std::memory_order_release);
    // Stored last, so a check that sees it also sees the new count and the reset counter.
    fail_first.store(first, std::memory_order_release);
}

}  // namespace vaelora
