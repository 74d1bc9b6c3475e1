/*
 * Checks that the limit in the settings file and the live limit used by download jobs stay in
 * step, first in sequence and then with several threads changing settings at once. Starting a job
 * or storing a new limit carries the stored value into the live one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/settings_store.hpp"
#include "support/paths.hpp"

namespace vaelora {
namespace {

TEST(SettingsStore, AJobStartsAtTheStoredLimitAndFollowsEveryLaterOne) {
    test::TempDir dir;
    const auto file = dir.path() / "settings.json";
    // A limit chosen in an earlier run: nothing applies it until a job starts.
    ASSERT_TRUE(save_settings(file, Settings{.locale = "fr", .download_limit = 5000}));
    SettingsStore store(file);
    EXPECT_EQ(store.live_limit().limit(), std::nullopt);

    const auto job_limit = store.begin_download_job();
    // The job holds the store's own object and not a copy, which is how later changes reach it.
    EXPECT_EQ(job_limit.get(), &store.live_limit());
    EXPECT_EQ(job_limit->limit(), 5000U);
    ASSERT_TRUE(store.set_download_limit(std::nullopt));
    EXPECT_EQ(job_limit->limit(), std::nullopt);
    ASSERT_TRUE(store.set_download_limit(7000));
    EXPECT_EQ(job_limit->limit(), 7000U);
    EXPECT_EQ(store.load(), (Settings{.locale = "fr", .download_limit = 7000}));
}

TEST(SettingsStore, ConcurrentChangesDoNotUndoEachOtherAndTheLiveLimitEndsAsTheFile) {
    test::TempDir dir;
    // The folder "new" does not exist yet, so the first save has to create it.
    SettingsStore store(dir.path() / "new" / "settings.json");
    constexpr int ROUNDS = 40;
    std::vector<std::jthread> writers;
    writers.emplace_back([&store] {
        for (int i = 1; i <= ROUNDS; ++i) {
            ASSERT_TRUE(store.update([i](Settings& s) { s.locale = std::to_string(i); }));
        }
    });
    writers.emplace_back([&store] {
        for (int i = 1; i <= ROUNDS; ++i) {
            ASSERT_TRUE(store.update([i](Settings& s) { s.sound_volume = static_cast<float>(i) / 100; }));
        }
    });
    // Two setters of the limit and jobs starting meanwhile: whatever order they take, the live limit ends as
    // the file ends.
    for (std::uint64_t base : {1000U, 2000U}) {
        // base is captured by value, because the loop variable is gone while the thread still
        // runs.
        writers.emplace_back([base, &store] {
            for (std::uint64_t i = 1; i <= ROUNDS; ++i) {
                ASSERT_TRUE(store.set_download_limit(base + i));
            }
        });
    }
    writers.emplace_back([&store] {
        for (int i = 1; i <= ROUNDS; ++i) {
            (void)store.begin_download_job();
        }
    });
    // Destroying a jthread joins it, so the checks below see the final state.
    writers.clear();
    const Settings settings = store.load();
    EXPECT_EQ(store.live_limit().limit(), settings.download_limit);
    ASSERT_TRUE(settings.download_limit.has_value());
    // Each setter counts upwards, so the last write is 1040 or 2040; both leave 40.
    EXPECT_EQ(*settings.download_limit % 1000, static_cast<std::uint64_t>(ROUNDS));
    // Locale and volume have one writer each. Their last values survive only if every update reads
    // and writes the settings as one step.
    EXPECT_EQ(settings.locale, std::to_string(ROUNDS));
    EXPECT_EQ(settings.sound_volume, static_cast<float>(ROUNDS) / 100);
}

}  // namespace
}  // namespace vaelora
