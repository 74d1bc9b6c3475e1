#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>

namespace vaelora {

// The work of one index; `worker` (0 .. workers-1) names the thread running it, so a body can keep
// per-thread state (a read buffer, an open folder) in a vector indexed by it.
using ParallelBody = std::function<void(std::size_t index, std::size_t worker)>;

struct ParallelOptions {
    // Threads working at once, the calling thread included; at least one.
    std::size_t workers = 1;
    // Indexes taken from the shared counter at a time: more than one keeps long lists of tiny bodies from
    // contending on the counter.
    std::size_t chunk = 1;
    // Once stop is requested (by a body or from outside), no further index is handed out; bodies already
    // running finish.
    std::stop_source stop;
};

// Runs body(index, worker) once for every index in [0, count) that is handed out before a stop, taking
// indexes in increasing order from one atomic counter, and returns when every worker has ended. The calling
// thread is one of the workers, so the loop makes progress even when no further thread can be started.
// An exception thrown by a body requests stop and is rethrown here once all workers have ended; no
// exception is ever left to end a thread.
void parallel_for(std::size_t count, const ParallelOptions& options, const ParallelBody& body);

}  // namespace vaelora
