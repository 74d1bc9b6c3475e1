#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vaelora {

// The player's speed limit as one token bucket shared by every transfer of a download job, so the limit holds
// for the job as a whole however many files transfer at once. A transfer draws the bytes of each received
// piece before it keeps it; draws are served in the order they were made. Without a limit a draw is one
// atomic load.
//
// The launcher keeps one for its whole life (app/settings_store.hpp owns it beside the settings file): a job
// starts it afresh with the limit from the settings, and a change of the setting reaches the running job at
// once, also the transfers already waiting.
class RateLimit {
  public:
    using Clock = std::chrono::steady_clock;

    // Bytes that may gather while nobody draws: this much time at the limit (at least one byte). Bounds the
    // burst after an idle moment.
    static constexpr std::chrono::milliseconds BURST{100};

    RateLimit() = default;
    RateLimit(const RateLimit&) = delete;
    RateLimit& operator=(const RateLimit&) = delete;

    // Bytes per second, or nothing for no limit.
    [[nodiscard]] std::optional<std::uint64_t> limit() const;

    // Changes the limit now; waiting transfers go on at the new rate (at once when there is no limit any
    // more). Bytes already drawn stay drawn; a bucket fuller than the new burst allows is cut to it.
    void set_limit(std::optional<std::uint64_t> bytes_per_second);
    void set_limit(std::optional<std::uint64_t> bytes_per_second, Clock::time_point now);

    // A job starts: what earlier jobs drew is forgotten, the bucket is full, and the limit becomes `limit`.
    void begin_job(std::optional<std::uint64_t> limit);
    void begin_job(std::optional<std::uint64_t> limit, Clock::time_point now);

    // Waits until `bytes` may pass. False as soon as `cancel` is seen, without waiting for the bucket: the
    // flag is read at every wake-up, and interrupt() wakes every waiter.
    [[nodiscard]] bool acquire(std::uint64_t bytes, const std::atomic<bool>& cancel);
    // Wakes the waiting transfers to look at their cancel flag (after the flag was set).
    void interrupt();

    // The accounting alone, at a given time (what acquire does between its waits).
    // Draws `bytes` behind every earlier draw; the returned ticket passes once the bucket covers it.
    [[nodiscard]] std::uint64_t draw(std::uint64_t bytes, Clock::time_point now);
    // Zero when the ticket may pass at `now` (always without a limit), otherwise how long it still waits at
    // the current rate.
    [[nodiscard]] Clock::duration wait_for(std::uint64_t ticket, Clock::time_point now);

  private:
    // The same with the lock held.
    [[nodiscard]] std::uint64_t draw_locked(std::uint64_t bytes, Clock::time_point now);
    [[nodiscard]] Clock::duration wait_for_locked(std::uint64_t ticket, Clock::time_point now);
    void refill(Clock::time_point now);
    void apply_limit(std::uint64_t rate);
    [[nodiscard]] std::uint64_t capacity() const;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    // 0: no limit. Written under the mutex, read without it by the draw of an unlimited job.
    std::atomic<std::uint64_t> m_rate{0};
    // Since the job started: bytes drawn, and bytes the bucket has been given (its first fill included). The
    // bucket holds m_given - m_drawn when that is positive, and never more than its capacity.
    std::uint64_t m_drawn = 0;
    std::uint64_t m_given = 0;
    // The time up to which the bucket has been given its bytes.
    Clock::time_point m_filled_until{};
};

}  // namespace vaelora
