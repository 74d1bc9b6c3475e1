/*
 * Makes repeatable test bytes from a seed and hashes bytes in one call.
 */
#include "support/content.hpp"

#include "core/sha256.hpp"

namespace vaelora::test {

std::string pattern(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761U + 7;
    for (auto& c : out) {
        x = x * 1664525U + 1013904223U;
        // The low bits of such a generator repeat soonest, so the top byte is used.
        c = static_cast<char>(x >> 24);
    }
    return out;
}

std::string sha256_of(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.hex_final();
}

}  // namespace vaelora::test
