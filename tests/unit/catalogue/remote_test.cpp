// Reading the remote documents: version trimming, the manifest's strict rules, manifest paths as local paths.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/data_path.hpp"
#include "catalogue/remote.hpp"
#include "core/text.hpp"

namespace vaelora {
namespace {

// Each row joins a manifest path to the root and gives the exact local path expected. A bad
// component is dropped on its own while the rest of the path is kept, so the result stays under
// the root whatever the text says. When nothing usable is left, the result is the root itself.
TEST(DataFilePath, ComponentsThatCouldLeaveTheFolderAreDropped) {
    const std::filesystem::path root = "/srv/game/data";
    struct Case {
        // A std::string and not a C string, because one row has a NUL inside: its seven bytes are
        // a, /, b, NUL, c, /, d, and a plain literal would end after "a/b".
        std::string manifest_path;
        std::filesystem::path local;
    };
    // A colon, a backslash or a NUL condemns the whole component that holds it: "a/c:d/e" becomes
    // a/e, not a/c/d/e, and "models\b.bin" is a single component, so nothing of it remains. Only
    // one and two dots are special as names; three dots are an ordinary name and stay.
    const std::vector<Case> cases = {
        {"textures/a.png", root / "textures" / "a.png"},
        {"a//b/./c", root / "a" / "b" / "c"},
        {"/a/b/c", root / "a" / "b" / "c"},
        {"../../sub/x.dll", root / "sub" / "x.dll"},
        {"../x", root / "x"},
        {"D:/x", root / "x"},
        {"models\\b.bin", root},
        {"a/c:d/e", root / "a" / "e"},
        {"a/b\\c/d", root / "a" / "d"},
        {std::string("a/b\0c/d", 7), root / "a" / "d"},
        {"", root},
        {"./../", root},
        {"...", root / "..."},
        // UTF-8 names, expected as UTF-8 too (not through the narrow code page, which differs on Windows).
        {"caf\xC3\xA9/\xE2\x82\xAC.txt",
         root / path_from_utf8("caf\xC3\xA9") / path_from_utf8("\xE2\x82\xAC.txt")},
    };
    // The shortcut is checked against the full rewriting, not against a column of its own, so a
    // new row tests both functions. The empty path is excluded by hand: it has no component to
    // drop, yet the shortcut must not accept it.
    for (const auto& c : cases) {
        EXPECT_EQ(data_file_path(root, c.manifest_path), c.local) << c.manifest_path;
        // The shortcut for paths that need no rewriting takes exactly those.
        EXPECT_EQ(keeps_every_component(c.manifest_path),
                  !c.manifest_path.empty() && data_relative_path(c.manifest_path) == c.manifest_path)
            << c.manifest_path;
    }
    // Near misses around dots and slashes: names that merely start or end with dots, such as "..a"
    // or ".b", next to real "." and ".." components, a trailing slash and a doubled one. None is
    // empty, so the comparison needs no extra condition.
    for (const char* path : {"a", ".a", "a.", "..a/b", "a/.b/..c", "a/.", "./a", "a/..", "a/", "a//b"}) {
        EXPECT_EQ(keeps_every_component(path), data_relative_path(path) == path) << path;
    }
}

TEST(RemoteVersion, OnlyUnicodeWhiteSpaceIsTrimmed) {
    struct Case {
        std::string raw;
        std::string trimmed;
    };
    // Literals are split after a hex escape because the escape takes in every hex digit that
    // follows: "\xA0" joined to "1.0" would read the 1 as part of the byte. Rows with NUL bytes
    // give their length for the same reason as any embedded NUL. In the row of four bytes starting
    // with 0xF2, the broken sequence must not swallow the space after it: the space goes and three
    // bytes stay.
    const std::vector<Case> cases = {
        {"1.4.2\r\n", "1.4.2"},
        {"  1.4.2  ", "1.4.2"},
        {"1.4 .2", "1.4 .2"},
        {"\t\v\f1.0\x0B", "1.0"},
        {"\xC2\x85\xC2\xA0"
         "1.0\xE1\x9A\x80",
         "1.0"},  // U+0085, U+00A0, U+1680
        {"\xE2\x80\x80\xE2\x80\x8A"
         "1.0\xE2\x80\xA8\xE2\x80\xA9",
         "1.0"},  // U+2000, U+200A, U+2028, U+2029
        {"\xE2\x80\xAF\xE2\x81\x9F"
         "1.0\xE3\x80\x80",
         "1.0"},  // U+202F, U+205F, U+3000
        {"\xEF\xBB\xBF"
         "1.0\n",
         "\xEF\xBB\xBF"
         "1.0"},  // U+FEFF is not white space
        {"\xE2\x80\x8B"
         "1.0",
         "\xE2\x80\x8B"
         "1.0"},                   // nor is U+200B
        {"\xC3\xA0", "\xC3\xA0"},  // à ends in 0xA0 but is a letter
        // Bytes that are not well-formed UTF-8 are not white space, whatever their bits would make.
        {std::string("\x85"
                     "1.0\xA0"),
         std::string("\x85"
                     "1.0\xA0")},  // lone 0x85, 0xA0
        {std::string("\xE2\x00\x00"
                     "1.0",
                     6),
         std::string("\xE2\x00\x00"
                     "1.0",
                     6)},  // cut sequence
        {std::string("\xF2\x00\x00 ", 4), std::string("\xF2\x00\x00", 3)},
        {"\xC0\xA0"
         "1.0",
         "\xC0\xA0"
         "1.0"},  // overlong space
        {"", ""},
        {" \r\n\t ", ""},
        {"V1.0-Beta", "V1.0-Beta"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_white_space(c.raw), c.trimmed) << c.raw;
    }
}

// The quotes are part of the value, so it can be pasted straight after a key as a JSON string.
constexpr const char* HASH = "\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\"";

// The entry is pasted in unescaped and the text around it is valid, so a refusal can only come
// from the entry.
std::string manifest_with_entry(const std::string& entry) {
    return std::string(
               R"({"version":"1.0","generated_at":"2026-01-01T00:00:00+00:00","hash":"h","files":[)") +
           entry + "]}";
}

// Only success or failure and the kind of error are checked, not the message. A refused row should
// therefore hold a single fault, or it could pass for the wrong reason.
TEST(Manifest, ReadingRules) {
    struct Case {
        std::string name;
        std::string text;
        bool ok;
    };
    const std::string entry = std::string(R"({"path":"a.bin","size":1024,"sha256":)") + HASH + "}";
    // Array forms give the fields by position: version, generated_at, hash, files, and within an
    // entry path, size, sha256. Sizes are judged by how they are written as well as by value:
    // 1024.0 and 1e3 are whole numbers but refused, while 18446744073709551615, which is 2^64 - 1,
    // is taken and one more is not.
    const std::vector<Case> cases = {
        {"object form", manifest_with_entry(entry), true},
        {"array forms", std::string(R"(["1.0","t","h",[["a.bin",1024,)") + HASH + "]]]", true},
        {"white space around", " \r\n\t" + manifest_with_entry(entry) + "\n ", true},
        {"unknown keys ignored",
         manifest_with_entry(std::string(R"({"mtime":[1,{"x":null}],"path":"a.bin","size":1024,"sha256":)") +
                             HASH + "}"),
         true},
        {"largest size",
         manifest_with_entry(std::string(R"({"path":"a","size":18446744073709551615,"sha256":)") + HASH +
                             "}"),
         true},
        {"no files", R"({"version":"1.0","generated_at":"t","hash":"h","files":[]})", true},
        {"missing hash", R"({"version":"1.0","generated_at":"t","files":[]})", false},
        {"missing files", R"({"version":"1.0","generated_at":"t","hash":"h"})", false},
        {"files null", R"({"version":"1.0","generated_at":"t","hash":"h","files":null})", false},
        {"repeated key", R"({"version":"1.0","version":"1.1","generated_at":"t","hash":"h","files":[]})",
         false},
        {"repeated key in an entry",
         manifest_with_entry(std::string(R"({"path":"a","path":"b","size":1,"sha256":)") + HASH + "}"),
         false},
        {"size 1024.0",
         manifest_with_entry(std::string(R"({"path":"a","size":1024.0,"sha256":)") + HASH + "}"), false},
        {"size 1e3", manifest_with_entry(std::string(R"({"path":"a","size":1e3,"sha256":)") + HASH + "}"),
         false},
        {"size -1", manifest_with_entry(std::string(R"({"path":"a","size":-1,"sha256":)") + HASH + "}"),
         false},
        {"size 2^64",
         manifest_with_entry(std::string(R"({"path":"a","size":18446744073709551616,"sha256":)") + HASH +
                             "}"),
         false},
        {"size as text",
         manifest_with_entry(std::string(R"({"path":"a","size":"1024","sha256":)") + HASH + "}"), false},
        {"size null", manifest_with_entry(std::string(R"({"path":"a","size":null,"sha256":)") + HASH + "}"),
         false},
        {"path null", manifest_with_entry(std::string(R"({"path":null,"size":1,"sha256":)") + HASH + "}"),
         false},
        {"version a number", R"({"version":1.0,"generated_at":"t","hash":"h","files":[]})", false},
        {"entry array too short", manifest_with_entry(R"(["a",1])"), false},
        {"manifest array too long", R"(["1.0","t","h",[],1])", false},
        {"second value after", R"({"version":"1.0","generated_at":"t","hash":"h","files":[]} {})", false},
        {"text after", R"({"version":"1.0","generated_at":"t","hash":"h","files":[]} x)", false},
        {"byte-order mark",
         "\xEF\xBB\xBF"
         R"({"version":"1.0","generated_at":"t","hash":"h","files":[]})",
         false},
        {"empty", "", false},
        {"not an object", "\"manifest\"", false},
    };
    for (const auto& c : cases) {
        auto manifest = parse_manifest(c.text);
        EXPECT_EQ(manifest.has_value(), c.ok) << c.name;
        // error() may only be called when there is no value, so a row that wrongly succeeds is
        // reported above and skipped here.
        if (!manifest) {
            EXPECT_EQ(manifest.error().kind(), ErrorKind::json) << c.name;
        }
    }
}

// Keys come in reverse order and the two entry forms are mixed in one list. The reader does not
// trim the version, change the case of a digest, demand a digest of full length or merge entries
// with the same path; both stay, in order.
TEST(Manifest, ValuesAreKeptAsWritten) {
    auto manifest = parse_manifest(
        R"({"files":[{"sha256":"ABC","size":0,"path":"x/y"},["x/y",18446744073709551615,""]],
            "hash":"h","generated_at":"g","version":" 2.0 "})");
    ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(
        *manifest,
        (Manifest{
            " 2.0 ", "g", "h", {FileEntry{"x/y", 0, "ABC"}, FileEntry{"x/y", 18446744073709551615ULL, ""}}}));
}

TEST(Manifest, ErrorsNameTheProblemAndWhere) {
    // The second "version" stands on the third line, after the brace and the first one, so the
    // position must be that of the repeat.
    auto repeated = parse_manifest("{\n  \"version\": \"1\",\n  \"version\": \"2\"\n}");
    ASSERT_FALSE(repeated.has_value());
    EXPECT_NE(repeated.error().message().find("line 3"), std::string::npos) << repeated.error().message();
    // The input never contains the word "hash", so finding it in the message shows that the reader
    // named the absent field.
    auto missing = parse_manifest(R"({"version":"1.0","generated_at":"t","files":[]})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().message().find("hash"), std::string::npos) << missing.error().message();
    // An empty digest is accepted, which leaves the negative size as the only fault to report.
    auto bad_size = parse_manifest(manifest_with_entry(R"({"path":"a","size":-1,"sha256":""})"));
    ASSERT_FALSE(bad_size.has_value());
    EXPECT_NE(bad_size.error().message().find("size"), std::string::npos) << bad_size.error().message();
}

}  // namespace
}  // namespace vaelora
