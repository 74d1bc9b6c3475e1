/*
 * Formats a time point as UTC text by splitting it into a calendar date and a time of day, then
 * adding a trimmed fraction and a fixed offset.
 */
#include "core/clock.hpp"

#include <cstdio>

namespace vaelora {

std::string format_rfc3339_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto nanos = time_point_cast<nanoseconds>(time);
    // Rounds down rather than towards zero: one second before the epoch must give 1969-12-31 at
    // 23:59:59, not 1970-01-01 with a negative time of day.
    const auto day = floor<days>(nanos);
    const year_month_day date{day};
    const hh_mm_ss clock{nanos - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    std::string out = text;
    // The fraction takes the fewest of 3, 6 or 9 digits that hold the value exactly, and is left out at zero.
    const long long fraction = clock.subseconds().count();
    if (fraction != 0) {
        std::snprintf(text, sizeof text, ".%09lld", fraction);
        std::string digits = text;
        // The sizes count the dot: 120000000 gives ".120000000" and is cut to ".120", 123456000 to
        // ".123456", while 1500 keeps all nine digits.
        if (fraction % 1000000 == 0) {
            digits.resize(4);
        } else if (fraction % 1000 == 0) {
            digits.resize(7);
        }
        out += digits;
    }
    return out + "+00:00";
}

std::string utc_now_rfc3339() {
    return format_rfc3339_utc(std::chrono::system_clock::now());
}

}  // namespace vaelora
