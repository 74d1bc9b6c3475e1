#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <vector>

#include "download/rate_limit.hpp"

namespace vaelora {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimit::Clock;

// A bucket started as a job starts it, at a fixed instant of a clock the test moves itself.
struct Bucket {
    explicit Bucket(std::optional<std::uint64_t> rate) { limit.begin_job(rate, t0); }

    // Draws and waits as a transfer does: the instant the bytes pass.
    Clock::time_point pass(std::uint64_t bytes, Clock::time_point now) {
        const std::uint64_t ticket = limit.draw(bytes, now);
        return now + limit.wait_for(ticket, now);
    }

    RateLimit limit;
    const Clock::time_point t0 = Clock::time_point{} + 1000s;
};

TEST(RateLimit, PassesTheBurstAtOnceThenExactlyTheRate) {
    // 1,000 bytes per second: a full bucket holds 100 bytes (100 ms at the limit).
    Bucket b(1000);
    EXPECT_EQ(b.pass(100, b.t0), b.t0);
    EXPECT_EQ(b.pass(50, b.t0), b.t0 + 50ms);
    EXPECT_EQ(b.pass(1000, b.t0), b.t0 + 1050ms);  // behind the 50 bytes still owed
    // A fraction of a byte is neither given nor lost: 1 byte per 1 ms, however the time is cut up.
    Bucket fine(1000);
    ASSERT_EQ(fine.pass(100, fine.t0), fine.t0);
    const std::uint64_t ticket = fine.limit.draw(3, fine.t0);
    EXPECT_EQ(fine.limit.wait_for(ticket, fine.t0 + 1500us), 1500us);
    EXPECT_EQ(fine.limit.wait_for(ticket, fine.t0 + 2999us), 1us);
    EXPECT_EQ(fine.limit.wait_for(ticket, fine.t0 + 3ms), 0ns);
}

TEST(RateLimit, TwelveTransfersTogetherGetTheRateNotTwelveTimesIt) {
    // Twelve transfers drawing 128 KiB pieces at 2 MB/s, each drawing again as soon as its piece passed.
    constexpr std::uint64_t RATE = 2'000'000;
    constexpr std::uint64_t PIECE = 128 * 1024;
    Bucket b(RATE);
    std::vector<Clock::time_point> ready(12, b.t0);
    std::uint64_t passed = 0;
    Clock::time_point last = b.t0;
    for (int round = 0; round < 200; ++round) {
        for (auto& at : ready) {
            at = b.pass(PIECE, at);
            passed += PIECE;
            last = std::max(last, at);
        }
    }
    // Everything that passed by `last` is the first bucket plus the rate over the time since.
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(last - b.t0).count();
    const double allowed = RATE / 10.0 + RATE * (static_cast<double>(elapsed) / 1e9);
    EXPECT_LE(static_cast<double>(passed), allowed + 1);
    EXPECT_GE(static_cast<double>(passed), allowed - 1);
    // Served in the order drawn: no transfer is overtaken by a later draw.
    EXPECT_TRUE(std::is_sorted(ready.begin(), ready.end()));
}

TEST(RateLimit, AnIdleBucketFillsOnlyUpToItsBurst) {
    Bucket b(1000);
    ASSERT_EQ(b.pass(100, b.t0), b.t0);
    const auto later = b.t0 + 60s;
    EXPECT_EQ(b.pass(100, later), later);
    EXPECT_EQ(b.pass(1, later), later + 1ms);
}

TEST(RateLimit, ChangesReachDrawsAlreadyWaiting) {
    struct Case {
        const char* why;
        std::optional<std::uint64_t> new_rate;
        Clock::duration wait_after_change;
    };
    const Case cases[] = {
        // 900 bytes owed at 1,000 B/s: 900 ms; changed after 100 ms, 800 bytes are still owed.
        {"raised: the rest at the new rate", 4000, 200ms},
        {"lowered: the rest at the new rate", 500, 1600ms},
        {"lifted: passes at once", std::nullopt, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Bucket b(1000);
        const std::uint64_t ticket = b.limit.draw(1000, b.t0);
        ASSERT_EQ(b.limit.wait_for(ticket, b.t0), 900ms);
        b.limit.set_limit(c.new_rate, b.t0 + 100ms);
        EXPECT_EQ(b.limit.limit(), c.new_rate);
        EXPECT_EQ(b.limit.wait_for(ticket, b.t0 + 100ms), c.wait_after_change);
    }
}

TEST(RateLimit, ALimitSetDuringAnUnlimitedJobStartsFromAFullBucket) {
    Bucket b(std::nullopt);
    std::atomic<bool> cancel{false};
    EXPECT_TRUE(b.limit.acquire(1 << 30, cancel));  // no limit: nothing waits, nothing is counted
    EXPECT_EQ(b.pass(1 << 30, b.t0), b.t0);
    b.limit.set_limit(10'000, b.t0 + 1s);
    EXPECT_EQ(b.pass(1000, b.t0 + 1s), b.t0 + 1s);
    EXPECT_EQ(b.pass(1000, b.t0 + 1s), b.t0 + 1100ms);
    // Lowering the limit cuts a fuller bucket down to the new burst.
    Bucket full(1'000'000);
    full.limit.set_limit(1000, full.t0);
    EXPECT_EQ(full.pass(101, full.t0), full.t0 + 1ms);
}

TEST(RateLimit, AWaitingTransferLeavesOnCancellationOrWhenTheLimitIsLifted) {
    // One byte per second: each draw below would wait for days.
    for (bool cancel_it : {true, false}) {
        SCOPED_TRACE(cancel_it ? "cancelled" : "limit lifted");
        RateLimit limit;
        limit.begin_job(1);
        std::atomic<bool> cancel{false};
        ASSERT_TRUE(limit.acquire(1, cancel));
        auto waiter = std::async(std::launch::async, [&] { return limit.acquire(1 << 20, cancel); });
        // Not yet let through, whichever way it ends.
        EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
        if (cancel_it) {
            cancel.store(true);
            limit.interrupt();
        } else {
            limit.set_limit(std::nullopt);
        }
        EXPECT_EQ(waiter.get(), !cancel_it);
    }
}

}  // namespace
}  // namespace vaelora
