#pragma once

#include <chrono>
#include <string>

namespace vaelora {

// The time in UTC as RFC 3339 text with nanoseconds and the offset written "+00:00", never "Z":
// "2026-12-17T03:35:12.123456789+00:00".
[[nodiscard]] std::string format_rfc3339_utc(std::chrono::system_clock::time_point time);
[[nodiscard]] std::string utc_now_rfc3339();

}  // namespace vaelora
