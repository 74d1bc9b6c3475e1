#include "download/rate_limit.hpp"

#include <algorithm>
#include <limits>

#include "core/saturating.hpp"

namespace vaelora {

namespace {

constexpr std::uint64_t NANOS_PER_SECOND = 1'000'000'000;
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
// The longest single sleep of a waiter; it looks again afterwards.
constexpr std::chrono::hours LONGEST_WAIT{1};

__extension__ using Wide = unsigned __int128;

// a * b / c rounded down or up, the largest value where it does not fit in 64 bits.
std::uint64_t mul_div(std::uint64_t a, std::uint64_t b, std::uint64_t c, bool round_up) {
    Wide product = Wide{a} * b;
    Wide quotient = product / c;
    if (round_up && product % c != 0) {
        ++quotient;
    }
    return quotient > U64_MAX ? U64_MAX : static_cast<std::uint64_t>(quotient);
}

std::uint64_t nanos(RateLimit::Clock::duration d) {
    auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return count <= 0 ? 0 : static_cast<std::uint64_t>(count);
}

RateLimit::Clock::duration from_nanos(std::uint64_t ns) {
    constexpr auto MOST =
        static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
    return std::chrono::duration_cast<RateLimit::Clock::duration>(
        std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(std::min(ns, MOST))));
}

}  // namespace

std::optional<std::uint64_t> RateLimit::limit() const {
    const std::uint64_t rate = m_rate.load(std::memory_order_acquire);
    return rate == 0 ? std::nullopt : std::optional(rate);
}

std::uint64_t RateLimit::capacity() const {
    const std::uint64_t rate = m_rate.load(std::memory_order_relaxed);
    return std::max<std::uint64_t>(1, mul_div(rate, static_cast<std::uint64_t>(BURST.count()), 1000, false));
}

void RateLimit::refill(Clock::time_point now) {
    const std::uint64_t rate = m_rate.load(std::memory_order_relaxed);
    if (rate == 0 || now <= m_filled_until) {
        return;
    }
    const std::uint64_t ceiling = saturating_add(m_drawn, capacity());
    if (m_given >= ceiling) {
        m_filled_until = now;  // full: the time meanwhile brings nothing
        return;
    }
    const std::uint64_t gained = mul_div(nanos(now - m_filled_until), rate, NANOS_PER_SECOND, false);
    if (gained >= ceiling - m_given) {
        m_given = ceiling;
        m_filled_until = now;
        return;
    }
    // Only whole bytes are given; the time the fraction of a byte took is carried to the next refill.
    m_given += gained;
    m_filled_until += from_nanos(mul_div(gained, NANOS_PER_SECOND, rate, true));
}

void RateLimit::apply_limit(std::uint64_t rate) {
    m_rate.store(rate, std::memory_order_release);
}

void RateLimit::set_limit(std::optional<std::uint64_t> bytes_per_second) {
    set_limit(bytes_per_second, Clock::now());
}

void RateLimit::set_limit(std::optional<std::uint64_t> bytes_per_second, Clock::time_point now) {
    {
        std::lock_guard lock(m_mutex);
        const std::uint64_t rate = bytes_per_second.value_or(0);
        if (m_rate.load(std::memory_order_relaxed) == 0) {
            // Draws made without a limit were not counted: the limit starts from a full bucket, as a job
            // does.
            apply_limit(rate);
            m_given = saturating_add(m_drawn, capacity());
            m_filled_until = now;
        } else {
            refill(now);  // what the time so far gave at the old rate
            apply_limit(rate);
            m_given = std::min(m_given, saturating_add(m_drawn, capacity()));
        }
    }
    m_wake.notify_all();
}

void RateLimit::begin_job(std::optional<std::uint64_t> limit) {
    begin_job(limit, Clock::now());
}

void RateLimit::begin_job(std::optional<std::uint64_t> limit, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    apply_limit(limit.value_or(0));
    m_drawn = 0;
    m_given = capacity();
    m_filled_until = now;
}

std::uint64_t RateLimit::draw(std::uint64_t bytes, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    return draw_locked(bytes, now);
}

RateLimit::Clock::duration RateLimit::wait_for(std::uint64_t ticket, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    return wait_for_locked(ticket, now);
}

std::uint64_t RateLimit::draw_locked(std::uint64_t bytes, Clock::time_point now) {
    refill(now);
    m_drawn = saturating_add(m_drawn, bytes);
    return m_drawn;
}

RateLimit::Clock::duration RateLimit::wait_for_locked(std::uint64_t ticket, Clock::time_point now) {
    const std::uint64_t rate = m_rate.load(std::memory_order_relaxed);
    if (rate == 0) {
        return Clock::duration::zero();
    }
    refill(now);
    if (m_given >= ticket) {
        return Clock::duration::zero();
    }
    // The bucket reaches the ticket this long after the time it has been filled up to.
    const std::uint64_t needed = mul_div(ticket - m_given, NANOS_PER_SECOND, rate, true);
    if (now < m_filled_until) {
        return from_nanos(saturating_add(needed, nanos(m_filled_until - now)));
    }
    const std::uint64_t passed = nanos(now - m_filled_until);
    return from_nanos(needed > passed ? needed - passed : 1);
}

bool RateLimit::acquire(std::uint64_t bytes, const std::atomic<bool>& cancel) {
    if (bytes == 0 || m_rate.load(std::memory_order_acquire) == 0) {
        return true;
    }
    std::unique_lock lock(m_mutex);
    const std::uint64_t ticket = draw_locked(bytes, Clock::now());
    for (;;) {
        // Read under the lock that interrupt() and set_limit() take before waking: no wake-up is missed.
        if (cancel.load(std::memory_order_acquire)) {
            return false;
        }
        const Clock::duration wait = wait_for_locked(ticket, Clock::now());
        if (wait == Clock::duration::zero()) {
            return true;
        }
        m_wake.wait_for(lock, std::min<Clock::duration>(wait, LONGEST_WAIT));
    }
}

void RateLimit::interrupt() {
    { std::lock_guard lock(m_mutex); }
    m_wake.notify_all();
}

}  // namespace vaelora
