#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "core/clock.hpp"

namespace vaelora {
namespace {

TEST(Clock, WritesUtcWithANumericOffset) {
    using namespace std::chrono;
    const sys_days day = year{2026} / December / 17;
    EXPECT_EQ(format_rfc3339_utc(day + 3h + 35min + 12s + 123456789ns),
              "2026-12-17T03:35:12.123456789+00:00");
    EXPECT_EQ(format_rfc3339_utc(sys_days{year{1999} / January / 1}), "1999-01-01T00:00:00.000000000+00:00");
    EXPECT_TRUE(
        std::regex_match(utc_now_rfc3339(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}\+00:00)")));
}

}  // namespace
}  // namespace vaelora
