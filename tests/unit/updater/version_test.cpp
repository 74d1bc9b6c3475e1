/*
 * Pins down how a launcher update is judged and described: version texts become numbers and are
 * compared, the update record goes from JSON to a struct and back, and a file name and a record
 * address are derived from URLs. The tests share no state, so their order does not matter. Where a
 * loop walks a table of inputs, a new rule is usually a new row, and SCOPED_TRACE names the row
 * that failed.
 */
#include <gtest/gtest.h>

#include "core/build_config.hpp"
#include "updater/install.hpp"
#include "updater/launcher_update.hpp"

namespace vaelora {
namespace {

using Numbers = std::vector<std::uint32_t>;

// A piece between dots counts only if all of it is a decimal number that fits 32 bits, with one
// leading plus allowed. A dropped piece leaves no gap, so later numbers move up: "V1.2" gives {2},
// not {0, 2}.
TEST(ParseVersion, ReadsTheNumberedPiecesAndDropsTheRest) {
    const std::vector<std::pair<const char*, Numbers>> cases = {
        {"1.0.0", {1, 0, 0}},
        {"v2.1", {2, 1}},
        {"vv3", {3}},
        {"1.2.0-beta", {1, 2}},
        {"V1.2", {2}},  // only a lower-case v is removed
        {"+1.+2", {1, 2}},
        {"-1.2", {2}},
        {"1. 2.3", {1, 3}},
        {"007.1", {7, 1}},
        {"4294967295.4294967296", {4294967295U}},
        {"1..2", {1, 2}},
        {"", {}},
        {"release", {}},
        {"+.1", {1}},
    };
    for (const auto& [text, numbers] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_version(text), numbers);
    }
}

TEST(IsNewerVersion, ComparesPositionByPositionWithMissingPositionsAsZero) {
    struct Case {
        const char* offered;
        bool newer;
    };
    // "1.2.0-beta" loses its last piece and still wins, as 2 beats 0 in second place. Text without
    // numbers compares as all zeros, so an unreadable offer is never newer than 1.0.0.
    const std::vector<Case> against_1_0_0 = {
        {"1.0.0", false}, {"v1.0.0", false}, {"1.0", false},       {"1", false},       {"1.0.0.0", false},
        {"0.9.9", false}, {"0.99", false},   {"", false},          {"garbage", false}, {"1.0.1", true},
        {"v1.1", true},   {"2", true},       {"1.2.0-beta", true}, {"1.0.0.1", true},  {"10.0.0", true},
    };
    for (const auto& c : against_1_0_0) {
        SCOPED_TRACE(c.offered);
        EXPECT_EQ(is_newer_version(c.offered, "1.0.0"), c.newer);
    }
}

TEST(LauncherUpdateRecord, ReadsByKeyWithOptionalNotesAndWritesInOrder) {
    auto full = launcher_update_from_json(Json::parse(
        R"({"notes":"n","released_at":"2026-01-02","installer_sha256":"AB","installer_url":"u","version":"2","x":1})"));
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(*full, (LauncherUpdate{"2", "u", "AB", "2026-01-02", "n"}));
    // The input has its keys reversed plus an unknown "x"; the output has a fixed key order and
    // drops "x".
    EXPECT_EQ(
        to_json(*full).dump(),
        R"({"version":"2","installer_url":"u","installer_sha256":"AB","released_at":"2026-01-02","notes":"n"})");

    for (const char* text :
         {R"({"version":"2","installer_url":"u","installer_sha256":"AB","released_at":"r"})",
          R"({"version":"2","installer_url":"u","installer_sha256":"AB","released_at":"r","notes":null})"}) {
        auto without = launcher_update_from_json(Json::parse(text));
        ASSERT_TRUE(without);
        EXPECT_EQ(without->notes, std::nullopt);
        EXPECT_EQ(to_json(*without)["notes"], nullptr);
    }

    // Each text is valid JSON, so the error comes from reading the record: a missing key, a number
    // as version, a number as notes, and a bare string.
    for (const char* bad :
         {R"({"version":"2","installer_url":"u","installer_sha256":"AB"})",
          R"({"version":2,"installer_url":"u","installer_sha256":"AB","released_at":"r"})",
          R"({"version":"2","installer_url":"u","installer_sha256":"AB","released_at":"r","notes":5})",
          R"("2")"}) {
        SCOPED_TRACE(bad);
        auto result = launcher_update_from_json(Json::parse(bad));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ErrorKind::json);
    }
}

TEST(InstallerFileName, TakesTheLastSegmentAndNeverLeavesTheFolder) {
    // The cut is at the last slash of the whole text, query included, hence "b" in the second row.
    // Empty, "." and ".." name no file and get the fallback name.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"https://cdn.example/launcher/Setup-1.2.exe", "Setup-1.2.exe"},
        {"https://cdn.example/Setup.exe?token=a/b", "b"},
        {"https://cdn.example/Setup.exe?sig=1#x", "Setup.exe?sig=1#x"},
        {"Setup.exe", "Setup.exe"},
        {"https://cdn.example/dir/", "launcher-setup.exe"},
        {"https://cdn.example/..", "launcher-setup.exe"},
        {"https://cdn.example/.", "launcher-setup.exe"},
        {"..", "launcher-setup.exe"},
        {"", "launcher-setup.exe"},
        {"https://cdn.example/...", "..."},
    };
    for (const auto& [url, name] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(installer_file_name(url), name);
    }
    // A backslash is an ordinary character in a name here, a separator on Windows.
    if (std::filesystem::path::preferred_separator == '/') {
        EXPECT_EQ(installer_file_name("https://x/a\\b.exe"), "a\\b.exe");
    } else {
        EXPECT_EQ(installer_file_name("https://x/a\\b.exe"), "launcher-setup.exe");
        // A drive prefix would make Windows resolve the name against that drive instead of the
        // chosen folder.
        EXPECT_EQ(installer_file_name("https://x/C:x.exe"), "launcher-setup.exe");
    }
}

TEST(LauncherUpdateUrl, SitsBelowTheBaseInThePlatformFolder) {
    EXPECT_EQ(launcher_update_url("https://cdn.example/root"),
              "https://cdn.example/root/launcher-updates/" + std::string(OS_NAME) + "/latest.json");
}

}  // namespace
}  // namespace vaelora
