#pragma once

#include <cstdint>
#include <limits>

namespace vaelora {

// a + b, or the largest value where the sum would wrap: totals of sizes read from the outside stay
// meaningful however large the sizes claim to be. (The standard's saturating add arrives after C++23.)
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

}  // namespace vaelora
