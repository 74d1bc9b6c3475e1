#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/shared_flag.hpp"

namespace vaelora {

// Time between two "download-progress" events, counted from the end of the previous one.
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{100};

// The shared counters of one download job: added to by its transfers, read by its reporter.
class JobProgress {
  public:
    // Bytes written by the job's transfers plus the bytes of resumed partial files; never decreases.
    std::atomic<std::uint64_t> completed_bytes{0};
    // The part of completed_bytes placed from local copies rather than received (added after
    // completed_bytes): the speed counts only what came over the network.
    std::atomic<std::uint64_t> local_bytes{0};
    std::atomic<std::uint64_t> files_done{0};
    // A transfer's write found the disk full: the job ends without starting or retrying transfers.
    std::atomic<bool> disk_full{false};
    // Every transfer and the retry pass are over.
    std::atomic<bool> finished{false};

    // The job's only lock guards the name of the most recently started transfer.
    void set_current_file(std::string_view path);
    [[nodiscard]] std::string current_file() const;

    // Marks the job finished and wakes the reporter so that it sends its last event without a full interval.
    void finish();
    // Sleeps one interval, or less once the job is finished.
    void wait_interval();

  private:
    mutable std::mutex m_current_file_mutex;
    std::string m_current_file;
    std::binary_semaphore m_finished_signal{0};
};

// Whole milliseconds from `from` to `to` (0 when the clock reads earlier), raised to at least 1.
[[nodiscard]] std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point from,
                                           std::chrono::steady_clock::time_point to);
// Bytes per second over one interval: delta * 1000 / millis in 128-bit arithmetic, cut to 64 bits.
[[nodiscard]] std::uint64_t speed_bps(std::uint64_t delta, std::uint64_t millis);

// The "download-progress" payload, members in the page's order.
[[nodiscard]] Json progress_payload(std::uint64_t total_bytes, std::uint64_t completed_bytes,
                                    std::uint64_t files_done, std::uint64_t files_total,
                                    const std::string& current_file, std::uint64_t speed);

// Emits "download-progress" after every interval until the first emission that follows the job's end or a
// cancellation. A stop request (the job itself failing) ends it without a further event.
void report_progress(std::stop_token stop, EventSink& events, std::shared_ptr<JobProgress> progress,
                     std::uint64_t total_bytes, std::uint64_t files_total, SharedFlag cancel_flag);

}  // namespace vaelora
