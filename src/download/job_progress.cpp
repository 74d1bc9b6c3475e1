#include "download/job_progress.hpp"

#include <thread>

namespace vaelora {

void JobProgress::set_current_file(std::string_view path) {
    std::lock_guard lock(m_current_file_mutex);
    m_current_file.assign(path);
}

std::string JobProgress::current_file() const {
    std::lock_guard lock(m_current_file_mutex);
    return m_current_file;
}

void JobProgress::finish() {
    finished.store(true, std::memory_order_release);
    m_finished_signal.release();
}

void JobProgress::wait_interval() {
    // A semaphore, not a lock: the reporter sleeps on it and `finish` cuts the sleep short.
    if (m_finished_signal.try_acquire_for(PROGRESS_INTERVAL)) {
        m_finished_signal.release();
    }
}

std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point from,
                             std::chrono::steady_clock::time_point to) {
    if (to <= from) {
        return 1;
    }
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    return millis < 1 ? 1 : static_cast<std::uint64_t>(millis);
}

std::uint64_t speed_bps(std::uint64_t delta, std::uint64_t millis) {
    if (millis == 0) {
        millis = 1;
    }
    // delta * 1000 / millis split so that no step overflows: the exact quotient of the 128-bit product,
    // wrapped to 64 bits (the remainder part cannot overflow for any real interval).
    std::uint64_t whole = delta / millis;
    std::uint64_t rest = delta % millis;
    return whole * 1000U + rest * 1000U / millis;
}

Json progress_payload(std::uint64_t total_bytes, std::uint64_t completed_bytes, std::uint64_t files_done,
                      std::uint64_t files_total, const std::string& current_file, std::uint64_t speed) {
    Json payload = Json::object();
    payload["total_bytes"] = total_bytes;
    payload["completed_bytes"] = completed_bytes;
    payload["files_done"] = files_done;
    payload["files_total"] = files_total;
    payload["current_file"] = current_file;
    payload["speed_bps"] = speed;
    return payload;
}

void report_progress(std::stop_token stop, EventSink& events, std::shared_ptr<JobProgress> progress,
                     std::uint64_t total_bytes, std::uint64_t files_total, SharedFlag cancel_flag) {
    std::uint64_t last_count = 0;
    auto last_instant = std::chrono::steady_clock::now();
    for (;;) {
        progress->wait_interval();
        if (stop.stop_requested()) {
            return;
        }
        // Read before the snapshot: once the job has finished, this snapshot holds its final counters.
        bool job_finished = progress->finished.load(std::memory_order_acquire);
        // Local bytes are read first: every one of them is then already in `completed`.
        std::uint64_t local = progress->local_bytes.load(std::memory_order_acquire);
        std::uint64_t completed = progress->completed_bytes.load(std::memory_order_acquire);
        std::uint64_t done = progress->files_done.load(std::memory_order_acquire);
        std::string current;
        try {
            current = progress->current_file();
        } catch (...) {
            // No memory for the copy: this report goes without the name.
        }
        auto now = std::chrono::steady_clock::now();
        std::uint64_t received = completed >= local ? completed - local : 0;
        std::uint64_t delta = received >= last_count ? received - last_count : 0;
        std::uint64_t speed = speed_bps(delta, elapsed_millis(last_instant, now));
        last_count = received;
        last_instant = now;
        try {
            events.emit("download-progress",
                        progress_payload(total_bytes, completed, done, files_total, current, speed));
        } catch (...) {
            // No memory for this report: the next one carries the counters on.
        }
        if (job_finished || cancel_flag->load(std::memory_order_acquire)) {
            return;
        }
    }
}

}  // namespace vaelora
