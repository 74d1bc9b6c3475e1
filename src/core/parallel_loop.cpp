/*
 * Spreads the indexes of a list over several threads that draw chunks from one atomic counter. The
 * calling thread works as worker 0 beside the started ones. The first exception caught is kept,
 * asks the others to stop, and is rethrown after the join.
 */
#include "core/parallel_loop.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/thread_start.hpp"

namespace vaelora {

void parallel_for(std::size_t count, const ParallelOptions& options, const ParallelBody& body) {
    const std::size_t chunk = std::max<std::size_t>(options.chunk, 1);
    const std::size_t chunks = count / chunk + (count % chunk != 0 ? 1 : 0);
    // No more workers than chunks: 10 indexes in chunks of 4 make 3 chunks, so 8 workers become 3.
    const std::size_t workers = std::clamp<std::size_t>(options.workers, 1, std::max<std::size_t>(chunks, 1));
    // The copy shares its state with options.stop, so a throwing body leaves the caller's own
    // source stopped too.
    std::stop_source stop = options.stop;
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;

    auto work = [&](std::size_t worker) noexcept {
        try {
            while (!stop.stop_requested()) {
                const std::size_t start = next.fetch_add(chunk, std::memory_order_relaxed);
                if (start >= count) {
                    return;
                }
                const std::size_t end = std::min(start + chunk, count);
                for (std::size_t i = start; i < end && !stop.stop_requested(); ++i) {
                    body(i, worker);
                }
            }
        } catch (...) {
            {
                std::lock_guard lock(failure_mutex);
                if (!failure) {
                    failure = std::current_exception();
                }
            }
            stop.request_stop();
        }
    };

    {
        // Leaving this block joins the threads, so failure can be read below without the lock.
        std::vector<std::jthread> threads;
        try {
            threads.reserve(workers - 1);
            for (std::size_t w = 1; w < workers; ++w) {
                threads.push_back(start_thread(work, w));
            }
        } catch (...) {
            // No memory or no thread for more workers: those started and the calling thread share the list.
        }
        work(0);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace vaelora
