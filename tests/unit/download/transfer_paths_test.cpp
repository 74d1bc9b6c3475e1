/*
 * Checks how a file's place is derived, locally and on the server: the temporary name beside its
 * final path, and the percent-encoded address below the base URL.
 */
#include <gtest/gtest.h>

#include "core/build_config.hpp"
#include "download/transfer_paths.hpp"

namespace vaelora {
namespace {

TEST(TemporaryPath, ReplacesTheLastExtensionWithDlTmp) {
    const std::filesystem::path folder = std::filesystem::path("data") / "maps";
    // The text from the last dot on is replaced, but a leading dot starts no extension, so
    // `.config` keeps its whole name. In `..x` the stem is `.`, which gives `.` + `.dl.tmp`.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"hero.pak", "hero.dl.tmp"}, {"archive.tar.gz", "archive.tar.dl.tmp"},
        {"readme", "readme.dl.tmp"}, {".config", ".config.dl.tmp"},
        {"name.", "name.dl.tmp"},    {"..x", "..dl.tmp"},
        {"a.b.c.d", "a.b.c.dl.tmp"}, {"hero.dl.tmp", "hero.dl.dl.tmp"},
    };
    for (const auto& [name, temp] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(temporary_path(folder / name), folder / temp);
    }
}

TEST(GameFileUrl, EncodesEachPieceOfThePath) {
    // Encoding works byte by byte: the two bytes C3 A9 of one letter become `%C3%A9`. A `%` is
    // itself encoded, so an already encoded piece would be encoded twice.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a b", "a%20b"},
        {"a+b#c?d%e", "a%2Bb%23c%3Fd%25e"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"A-z_0.9~!$&'()*,;=:@[]", "A-z_0.9~!$&'()*,;=:@[]"},
        {std::string("\x01\x1F\x7F", 3), "%01%1F%7F"},
        {"tab\there", "tab%09here"},
        {"", ""},
    };
    for (const auto& [piece, encoded] : cases) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(encode_path_segment(piece), encoded);
    }
    const std::string prefix = "https://cdn.test/v1/" + std::string(OS_NAME) + "/data/";
    // Slashes separate pieces; empty and dot pieces stay in the address (only the local path drops them).
    EXPECT_EQ(game_file_url("https://cdn.test/v1", "maps/big map.pak"), prefix + "maps/big%20map.pak");
    EXPECT_EQ(game_file_url("https://cdn.test/v1", "a//./../b"), prefix + "a//./../b");
    EXPECT_EQ(game_file_url("https://cdn.test/v1", "/x/"), prefix + "/x/");
}

}  // namespace
}  // namespace vaelora
