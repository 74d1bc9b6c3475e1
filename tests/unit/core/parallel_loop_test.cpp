// The shared parallel loop: every index once, no more threads than asked, stop and failures.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/parallel_loop.hpp"

namespace vaelora {
namespace {

TEST(ParallelFor, RunsEveryIndexOnceWithinTheWorkerLimit) {
    struct Case {
        std::size_t count;
        std::size_t workers;
        std::size_t chunk;
    };
    const std::vector<Case> cases = {
        {0, 4, 1},     // nothing to do: no body runs
        {1, 8, 1},     // fewer indexes than workers
        {100, 1, 1},   // the calling thread alone
        {1000, 4, 7},  // chunks that do not divide the count
        {50, 12, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::atomic<int>> runs(c.count);
        std::atomic<std::size_t> running{0};
        std::atomic<std::size_t> peak{0};
        std::atomic<bool> bad_worker{false};
        parallel_for(c.count, {.workers = c.workers, .chunk = c.chunk, .stop = {}},
                     [&](std::size_t i, std::size_t worker) {
                         const std::size_t now = ++running;
                         for (std::size_t seen = peak;
                              now > seen && !peak.compare_exchange_weak(seen, now);) {
                         }
                         bad_worker = bad_worker || worker >= c.workers;
                         runs[i]++;
                         std::this_thread::sleep_for(std::chrono::microseconds(50));
                         --running;
                     });
        for (std::size_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(runs[i], 1) << "index " << i << " of " << c.count;
        }
        EXPECT_LE(peak.load(), c.workers);
        EXPECT_FALSE(bad_worker);
    }
}

TEST(ParallelFor, StopsHandingOutIndexesOnceStopIsRequested) {
    ParallelOptions options{.workers = 4, .chunk = 1, .stop = {}};
    std::stop_source stop = options.stop;
    std::atomic<std::size_t> ran{0};
    // Bodies after index 10 wait for its stop (or a deadline), so a worker descheduled while holding
    // index 10 cannot let the others run ahead and the count does not depend on scheduling.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    parallel_for(100000, options, [&](std::size_t i, std::size_t) {
        ++ran;
        if (i == 10) {
            stop.request_stop();
        }
        while (i > 10 && !stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    });
    // Index 10 and at most one further index held by each of the other three workers.
    EXPECT_GE(ran.load(), 1U);
    EXPECT_LE(ran.load(), 11U + 3U);

    // Stopped from outside before the start: nothing runs.
    std::stop_source before;
    before.request_stop();
    ran = 0;
    parallel_for(10, {.workers = 2, .chunk = 1, .stop = before}, [&](std::size_t, std::size_t) { ++ran; });
    EXPECT_EQ(ran.load(), 0U);
}

TEST(ParallelFor, AFailingBodyStopsTheLoopAndItsExceptionReachesTheCaller) {
    std::atomic<std::size_t> ran{0};
    // Bodies after the failing one wait for the stop the failure requests (or, if it never comes, for a
    // deadline), so the count does not depend on how the threads are scheduled.
    std::stop_source stop;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto loop = [&] {
        parallel_for(100000, {.workers = 4, .chunk = 1, .stop = stop}, [&](std::size_t i, std::size_t) {
            ++ran;
            if (i == 5) {
                throw std::bad_alloc();
            }
            while (i > 5 && !stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
        });
    };
    EXPECT_THROW(loop(), std::bad_alloc);
    EXPECT_TRUE(stop.stop_requested());
    // Indexes 0 to 5, and at most one further index held by each of the other three workers.
    EXPECT_LE(ran.load(), 6U + 3U);
}

}  // namespace
}  // namespace vaelora
