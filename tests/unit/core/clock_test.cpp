/*
 * Checks the RFC 3339 form of UTC times: fixed time points against exact strings, and the current
 * time only against a pattern, as its value changes with each run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "core/clock.hpp"

namespace vaelora {
namespace {

TEST(Clock, WritesUtcWithANumericOffset) {
    using namespace std::chrono;
    const sys_days day = year{2026} / December / 17;
    // The fraction has nine, six, three or no digits, the fewest that lose nothing: 123456000ns
    // gives .123456, 120000000ns gives .120 and not .12, and 1000ns needs six digits, .000001.
    const struct {
        nanoseconds after_midnight;
        const char* text;
    } cases[] = {
        {3h + 35min + 12s + 123456789ns, "2026-12-17T03:35:12.123456789+00:00"},
        {3h + 35min + 12s + 123456000ns, "2026-12-17T03:35:12.123456+00:00"},
        {3h + 35min + 12s + 120000000ns, "2026-12-17T03:35:12.120+00:00"},
        {3h + 35min + 12s + 1000ns, "2026-12-17T03:35:12.000001+00:00"},
        {3h + 35min + 12s, "2026-12-17T03:35:12+00:00"},
        {0ns, "2026-12-17T00:00:00+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339_utc(day + c.after_midnight), c.text);
    }
    EXPECT_TRUE(std::regex_match(
        utc_now_rfc3339(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
}

}  // namespace
}  // namespace vaelora
