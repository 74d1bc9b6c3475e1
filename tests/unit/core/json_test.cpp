/*
 * Covers the strict JSON reader, the file entries read from its result, the shortest text of
 * floats, and the comparison of SHA-256 digests. The file entry cases pass through parse_strict
 * first and must succeed there, so a refusal in that table comes from file_entry_from_json and not
 * from the parser.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/error.hpp"
#include "core/file_entry.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"

namespace vaelora {
namespace {

TEST(StrictJson, RejectsWhatALenientReaderWouldAccept) {
    struct Case {
        const char* text;
        const char* error_part;  // nullptr: accepted
    };
    const Case cases[] = {
        {R"({"a": 1, "b": {"a": 2}})", nullptr},
        {" \t\r\n[1, 2]\n ", nullptr},
        {R"({"a": 1, "a": 2})", "duplicate field `a` at line 1, column 13"},
        {"{\n  \"x\": {\"k\": 1,\n \"k\": 2}}", "duplicate field `k` at line 3, column 5"},
        {R"({"a": 1} x)", "line 1, column 10"},
        {R"({"a": 1} {"a": 1})", "line 1, column 10"},
        {"\xEF\xBB\xBF{}", "line 1, column 1"},
        {"", "line 1, column 1"},
        {R"({"a": )", "line 1, column 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_strict(c.text);
        if (c.error_part == nullptr) {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error().kind(), ErrorKind::json);
            EXPECT_NE(parsed.error().message().find(c.error_part), std::string::npos)
                << parsed.error().message();
        }
    }
}

TEST(StrictJson, FileEntryReadsObjectsAndArraysWithExactTypes) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The array form is positional and takes exactly path, size and sha256, while the object form
    // tolerates an extra name such as mtime. A size must be an unsigned integer literal:
    // 18446744073709551615 (2^64 - 1) fits, one more does not, and 1024.0 is refused although it
    // is whole.
    const Case cases[] = {
        {R"({"path": "a/b", "size": 1024, "sha256": "ab", "mtime": 5})", true},
        {R"(["a/b", 18446744073709551615, "ab"])", true},
        {R"(["a/b", 1, "ab", 4])", false},
        {R"({"path": "a/b", "size": 1024.0, "sha256": "ab"})", false},
        {R"({"path": "a/b", "size": -1, "sha256": "ab"})", false},
        {R"({"path": "a/b", "size": 18446744073709551616, "sha256": "ab"})", false},
        {R"({"path": "a/b", "size": "1", "sha256": "ab"})", false},
        {R"({"path": null, "size": 1, "sha256": "ab"})", false},
        {R"({"path": "a/b", "size": 1})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto json = parse_strict(c.text);
        ASSERT_TRUE(json.has_value());
        auto entry = file_entry_from_json(*json);
        EXPECT_EQ(entry.has_value(), c.ok);
        if (!c.ok && !entry) {
            EXPECT_EQ(entry.error().kind(), ErrorKind::json);
        }
    }
    auto entry = file_entry_from_json(*parse_strict(R"({"sha256": "AB", "size": 7, "path": "x"})"));
    ASSERT_TRUE(entry.has_value());
    // Members are written in a fixed order whatever order they were read in, and the digest keeps
    // its letter case.
    EXPECT_EQ(to_json(*entry).dump(), R"({"path":"x","size":7,"sha256":"AB"})");
}

TEST(StrictJson, SinglePrecisionIsWrittenShortest) {
    EXPECT_EQ(format_f32(0.7F), "0.7");
    EXPECT_EQ(format_f32(1.0F), "1.0");
    EXPECT_EQ(format_f32(0.0F), "0.0");
    EXPECT_EQ(format_f32(0.5F), "0.5");
    EXPECT_EQ(format_f32(0.33F), "0.33");
    // Shortest must not mean rounded: reading the text back has to give the identical float.
    EXPECT_EQ(std::stof(format_f32(0.1F + 0.2F)), 0.1F + 0.2F);
}

TEST(Sha256, DigestAndComparisonRule) {
    Sha256 h;
    h.update(std::string_view("abc"));
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(h.hex_final(), abc);
    std::string upper = abc;
    for (auto& ch : upper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    // Letter case is ignored, but nothing is trimmed and a part of a digest, or an empty one, does
    // not match.
    EXPECT_TRUE(digest_matches(upper, abc));
    EXPECT_FALSE(digest_matches(" " + abc, abc));
    EXPECT_FALSE(digest_matches(abc.substr(1), abc));
    EXPECT_FALSE(digest_matches("", abc));
}

}  // namespace
}  // namespace vaelora
