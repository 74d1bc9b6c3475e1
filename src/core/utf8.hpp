#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vaelora {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// One decoded sequence. An ill-formed one decodes to U+FFFD and spans its maximal subpart: the longest
// start of a well-formed sequence (at least one byte), so a truncated sequence costs one replacement and
// the byte that broke it is read afresh.
struct Utf8Sequence {
    char32_t code_point = REPLACEMENT_CHARACTER;
    std::size_t length = 1;
    bool valid = false;
};

// The sequence at the start of `text`, which must not be empty. Well-formed means no overlong forms, no
// surrogates and nothing above U+10FFFF.
[[nodiscard]] Utf8Sequence decode_utf8(std::string_view text);

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD (the decoding never fails).
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace vaelora
