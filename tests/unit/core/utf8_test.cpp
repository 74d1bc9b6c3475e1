#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.hpp"

namespace vaelora {
namespace {

const std::string R = "\xEF\xBF\xBD";

TEST(Utf8, IllFormedSequencesAreReplacedByTheirMaximalSubpart) {
    struct Case {
        std::string in;
        std::string lossy;
    };
    const std::vector<Case> cases = {
        {"plain 1.4.2", "plain 1.4.2"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\xC0\xAF", R + R},                       // over-long form: each byte on its own
        {"\xE0\x80\x80", R + R + R},               // over-long three-byte form
        {"\xE2\x82", R},                           // truncated at the end: one replacement
        {"\xE2\x82z", R + "z"},                    // broken by an ASCII byte, which is kept
        {"\xE2\x82\xC3\xA9", R + "\xC3\xA9"},      // broken by the start of a sequence, which is read afresh
        {"\xED\xA0\x80", R + R + R},               // a surrogate
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},          // U+D7FF, just below the surrogates
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        {"\xF4\x90\x80\x80", R + R + R + R},       // above U+10FFFF
        {"\xF0\x9F\x8E", R},                       // truncated four-byte sequence
        {"\x80\xBF", R + R},                       // stray continuation bytes
        {"\xF8\x88\x80\x80\x80", R + R + R + R + R},  // five-byte forms do not exist
        {R, R},                                       // a replacement character in the input is valid text
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
        {"\xEF\xBB\xBF"
         "1.0",
         "\xEF\xBB\xBF"
         "1.0"},  // a byte-order mark is kept
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.in), c.lossy) << c.in;
        // Replacement changes the text exactly when something in it was ill-formed.
        EXPECT_EQ(is_valid_utf8(c.in), c.lossy == c.in) << c.in;
    }
}

TEST(Utf8, DecodingGivesTheCodePointAndTheLengthItSpans) {
    struct Case {
        std::string in;
        char32_t code_point;
        std::size_t length;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"A", U'A', 1, true},
        {"\xC3\xA9z", 0xE9, 2, true},
        {"\xE2\x80\xA8", 0x2028, 3, true},
        {"\xF0\x9F\x8E\xAE", 0x1F3AE, 4, true},
        {"\xEF\xBF\xBD", 0xFFFD, 3, true},
        {"\xE2\x82z", 0xFFFD, 2, false},
        {"\xC0\xA0", 0xFFFD, 1, false},  // an over-long space is no space
        {"\xF0\x9F\x8E", 0xFFFD, 3, false},
        {"\xBF", 0xFFFD, 1, false},
    };
    for (const auto& c : cases) {
        const Utf8Sequence sequence = decode_utf8(c.in);
        EXPECT_EQ(sequence.code_point, c.code_point) << c.in;
        EXPECT_EQ(sequence.length, c.length) << c.in;
        EXPECT_EQ(sequence.valid, c.valid) << c.in;
    }
}

}  // namespace
}  // namespace vaelora
