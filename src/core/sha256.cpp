#include "core/sha256.hpp"

#include "core/text.hpp"

namespace vaelora {

bool digest_matches(std::string_view expected, std::string_view computed_lower_hex) {
    // Lower-casing outside ASCII cannot produce a hexadecimal digit, and a digest holds only those, so ASCII
    // lower-casing decides equality exactly as full lower-casing would.
    if (expected.size() != computed_lower_hex.size()) {
        return false;
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (ascii_lower(expected[i]) != computed_lower_hex[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace vaelora
