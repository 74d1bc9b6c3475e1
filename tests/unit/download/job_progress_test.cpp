/*
 * Runs the progress reporter on its own thread against a recording sink and checks the events it
 * sends, next to direct checks of the speed, interval and payload arithmetic. A test starts the
 * thread, changes the counters the two share as a download would, ends the thread through
 * `finish()` or the cancel flag, and joins it before reading the last events. Without the join the
 * final report might still be on its way.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "download/job_progress.hpp"
#include "support/recording_sink.hpp"

namespace vaelora {
namespace {

using namespace std::chrono_literals;

TEST(SpeedBps, IsBytesPerSecondOverWholeMilliseconds) {
    struct Case {
        std::uint64_t delta;
        std::uint64_t millis;
        std::uint64_t speed;
    };
    __extension__ using U128 = unsigned __int128;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Each speed is delta * 1000 / millis, rounded down: 1 byte in 3 ms gives 1000 / 3 = 333. In
    // the last row the product overflows 64 bits though the quotient fits again.
    const std::vector<Case> cases = {
        {250'000, 100, 2'500'000},
        {0, 100, 0},
        {777, 1, 777'000},
        {777, 0, 777'000},  // a zero interval counts as one millisecond
        {1, 3, 333},
        // The product needs 128 bits; the quotient is cut to its lower 64.
        {max, 7, static_cast<std::uint64_t>(U128(max) * 1000 / 7)},
        {max / 3, 1000, max / 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.delta) + " in " + std::to_string(c.millis) + " ms");
        EXPECT_EQ(speed_bps(c.delta, c.millis), c.speed);
    }
    auto t0 = std::chrono::steady_clock::time_point{} + 10s;
    // Part milliseconds are dropped, so 100.999 ms counts as 100, but the result is at least 1:
    // 400 us and an end before the start both give 1.
    EXPECT_EQ(elapsed_millis(t0, t0 + 100ms + 999us), 100U);
    EXPECT_EQ(elapsed_millis(t0, t0 + 2s + 5ms), 2005U);
    EXPECT_EQ(elapsed_millis(t0, t0 + 400us), 1U);
    EXPECT_EQ(elapsed_millis(t0, t0 - 5ms), 1U);
}

TEST(ProgressPayload, HasThePagesMembersInOrder) {
    Json payload = progress_payload(1000, 400, 2, 5, "maps/a.pak", 4000);
    EXPECT_EQ(payload.dump(), R"({"total_bytes":1000,"completed_bytes":400,"files_done":2,"files_total":5,)"
                              R"("current_file":"maps/a.pak","speed_bps":4000})");
}

// Member order matters: `thread` is declared last, so it is destroyed, and thereby joined, first,
// while the sink it holds by reference still exists.
struct Reporter {
    test::RecordingSink sink;
    std::shared_ptr<JobProgress> progress = std::make_shared<JobProgress>();
    SharedFlag cancel = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;

    // The payloads; the reporter sends nothing but progress reports.
    std::vector<Json> payloads() const {
        auto payloads = sink.named("download-progress");
        EXPECT_EQ(payloads.size(), sink.events().size());
        return payloads;
    }

    void start(std::uint64_t total_bytes, std::uint64_t files_total) {
        thread = std::jthread(report_progress, std::ref(sink), progress, total_bytes, files_total, cancel);
    }
};

TEST(ReportProgress, AnEmptyJobGetsOneEventWithZeros) {
    Reporter r;
    r.start(0, 0);
    r.progress->finish();
    r.thread.join();
    auto events = r.payloads();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0], progress_payload(0, 0, 0, 0, "", 0));
}

TEST(ReportProgress, ReportsEveryIntervalAndEndsWithTheFinalCounters) {
    Reporter r;
    r.start(5000, 3);
    r.progress->set_current_file("a.pak");
    r.progress->completed_bytes += 1000;
    // The 1000 bytes fall into an early interval; the sleep leaves time for at least one more in
    // which nothing arrives, so the latest report must show speed 0.
    std::this_thread::sleep_for(350ms);
    // Quiet intervals report no speed, not the previous one.
    auto quiet = r.payloads();
    ASSERT_GE(quiet.size(), 2U);
    EXPECT_EQ(quiet.back()["speed_bps"], 0);
    for (const auto& event : quiet) {
        EXPECT_EQ(event["total_bytes"], 5000);
        EXPECT_EQ(event["files_total"], 3);
    }

    r.progress->set_current_file("b.pak");
    r.progress->completed_bytes += 4000;
    r.progress->files_done += 3;
    r.progress->finish();
    r.thread.join();
    auto events = r.payloads();
    const Json& last = events.back();
    EXPECT_EQ(last["completed_bytes"], 5000);
    EXPECT_EQ(last["files_done"], 3);
    EXPECT_EQ(last["current_file"], "b.pak");
    EXPECT_GT(last["speed_bps"].get<std::uint64_t>(), 0U);
    // Completed bytes never go back.
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_GE(events[i]["completed_bytes"], events[i - 1]["completed_bytes"]);
    }
}

TEST(ReportProgress, BytesTakenFromTheDiskCountAsDoneButNotAsSpeed) {
    Reporter r;
    r.start(3000, 1);
    r.progress->completed_bytes += 3000;
    r.progress->local_bytes += 3000;
    r.progress->files_done += 1;
    r.progress->finish();
    r.thread.join();
    // `last` is a copy because `payloads()` returns a temporary vector; a reference into it would
    // dangle after this line.
    const Json last = r.payloads().back();
    EXPECT_EQ(last["completed_bytes"], 3000);
    EXPECT_EQ(last["speed_bps"], 0);
}

TEST(ReportProgress, StopsAfterAtMostOneEventOnceCancelled) {
    Reporter r;
    r.start(10, 1);
    std::this_thread::sleep_for(150ms);
    r.cancel->store(true);
    // Counted after the flag is set, so a report already under way can add one more; a second
    // would mean the flag was ignored.
    auto before = r.payloads().size();
    r.thread.join();  // ends by itself: the job is not finished
    EXPECT_LE(r.payloads().size(), before + 1);
    EXPECT_GE(before, 1U);
}

}  // namespace
}  // namespace vaelora
