#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vaelora::test {

// `size` bytes that differ from seed to seed, so that no two test files share content by accident.
[[nodiscard]] std::string pattern(std::size_t size, std::uint32_t seed = 1);

// The SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
[[nodiscard]] std::string sha256_of(std::string_view bytes);

}  // namespace vaelora::test
