// The answer of check_updates is written straight from the manifest's records; it must be byte for byte
// what the tree of the same values dumps to, in the host's UTF-8 form and in the page's ASCII form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/remote.hpp"
#include "catalogue/update_check.hpp"
#include "core/json_text.hpp"

namespace vaelora {
namespace {

// The answer as a tree: how it was built before it was written from the records.
Json tree_answer(const UpdateCheckResult& r) {
    Json out = Json::object();
    // An unknown local version is written as null; the member is not left out.
    out["local_version"] = r.local_version ? Json(*r.local_version) : Json(nullptr);
    out["remote_version"] = r.remote_version;
    out["up_to_date"] = r.up_to_date;
    Json files = Json::array();
    for (const auto& entry : r.files_to_download()) {
        files.push_back(to_json(entry));
    }
    out["files_to_download"] = std::move(files);
    out["total_bytes"] = r.total_bytes;
    out["manifest_paths"] = r.manifest_paths();
    return out;
}

// A digest of 64 characters, 8 plus 56, with its JSON quotes already around it so that it can be
// pasted into the manifest text.
const std::string LOWER = "\"9e3779b1" + std::string(56, 'f') + "\"";

TEST(AnswerText, IsWhatTheTreeDumpsTo) {
    struct Case {
        const char* name;
        std::string files;  // the manifest's "files" array
        // Indexes into the files array, in the order in which the answer must list them.
        std::vector<std::size_t> to_download;
        std::optional<std::string> local_version;
        std::string remote_version;
    };
    // Entries come as objects or as arrays of path, size and digest. In the second case {2, 0}
    // selects "c" and then "a.pak", a total of 5 bytes; the entry with the largest 64-bit size is
    // parsed but not selected, so the sum cannot overflow. The remote version of one null
    // character is built by count, as a plain literal would end before it.
    const std::vector<Case> cases = {
        {"no files", "[]", {}, std::nullopt, "1.0"},
        {"plain entries, some to download out of order",
         "[{\"path\":\"a.pak\",\"size\":5,\"sha256\":" + LOWER + "},[\"sub/b.pak\",18446744073709551615," +
             LOWER + "],{\"path\":\"c\",\"size\":0,\"sha256\":" + LOWER + "}]",
         {2, 0},
         "0.9",
         "1.0"},
        {"escapes and control characters",
         R"([{"path":"q\"uote\\back\/slash\b\f\n\r\t\u0001\u001f\u007f","size":1,"sha256":"x\ty"}])",
         {0},
         "v\"1\"\n",
         std::string(1, '\0')},
        {"non-ASCII in every field",
         R"([{"path":"caf\u00e9/\u00fcber/\u2028\u2029/\ud83d\ude00.bin","size":7,"sha256":"\u00e9"}])"
         "",
         {0},
         "\xC3\xA9t\xC3\xA9",
         "\xE2\x80\xA8"},
        {"digests kept as written: upper case, short, empty, missing from the list",
         "[[\"u\",1,\"" + std::string(64, 'A') + "\"],[\"s\",2,\"abc\"],[\"e\",3,\"\"],[\"l\",4," + LOWER +
             "],[\"u\",1,\"" + std::string(63, 'a') + "G\"]]",
         {4, 3, 2, 1, 0},
         std::nullopt,
         ""},
        {"duplicates listed twice", "[[\"d\",1,\"\"],[\"d\",1,\"\"]]", {1, 0}, "1", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The records come from the real parser, so both forms of the answer start from what a
        // manifest yields. The version, date and hash given here do not enter the comparison.
        auto manifest = parse_manifest(
            "{\"version\":\"v\",\"generated_at\":\"g\",\"hash\":\"h\",\"files\":" + c.files + "}");
        ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
        UpdateCheckResult result;
        result.local_version = c.local_version;
        result.remote_version = c.remote_version;
        result.files = std::move(manifest->files);
        result.to_download = c.to_download;
        // An index counts as often as it is listed: the two duplicates of size 1 add up to 2.
        for (std::size_t i : c.to_download) {
            result.total_bytes += result.files.file_size(i);
        }
        result.up_to_date = c.to_download.empty();
        const Json tree = tree_answer(result);
        const JsonText text = answer_text(result);
        const std::string written = text.text();
        // The length is stated separately from the text, so it has to match the bytes really
        // produced.
        EXPECT_EQ(written.size(), text.length);
        EXPECT_EQ(written, dump_json(tree, false));
        // The ASCII form is made by escaping the finished UTF-8 text, without building the answer
        // again, and must still equal the tree's own ASCII dump.
        EXPECT_EQ(escape_non_ascii(written), dump_json(tree, true));
    }
}

TEST(AnswerText, StringsWithInvalidUtf8AreReplacedAsTheTreeReplacesThem) {
    // After a valid text come a byte that never occurs in UTF-8, a three-byte sequence cut off
    // after two, and an overlong form of "/" followed by two control characters. The literal is
    // split after \xFF because the "b" would otherwise be read as another hex digit.
    for (std::string value : {std::string("ok"),
                              std::string("a\xFF"
                                          "b"),
                              std::string("\xE2\x82"), std::string("\xC0\xAF\x7F\x01")}) {
        std::string written;
        append_json_string(written, value);
        EXPECT_EQ(written, dump_json(Json(value), false));
        // The length is worked out without writing the text, so it must allow for the replacements
        // too.
        EXPECT_EQ(written.size(), json_string_length(value));
        EXPECT_EQ(escape_non_ascii(written), dump_json(Json(value), true));
    }
}

}  // namespace
}  // namespace vaelora
