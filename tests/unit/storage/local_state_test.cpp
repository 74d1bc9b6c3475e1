/*
 * Checks the launcher's record of what is installed: a version, a time and a map of file entries,
 * kept as JSON. The tests go from the text conversions in both directions, through a load, change
 * and save on disk, to the reset that removes the record. Parsing is all or nothing, and loading
 * an absent file gives an empty LocalState.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "storage/local_state.hpp"
#include "support/paths.hpp"

namespace vaelora {
namespace {

TEST(StateFile, IsReadStrictlyOrIgnoredAsAWhole) {
    struct Case {
        const char* text;
        // std::nullopt means the whole text was refused, which differs from LocalState{}, a valid
        // text that records nothing. An unknown key such as extra is skipped and version may be
        // null, but files may not, and a repeated key spoils the text even inside files.
        std::optional<LocalState> expected;
    };
    const Case cases[] = {
        {R"({"version": "1.4.2"})", LocalState{"1.4.2", std::nullopt, {}}},
        {R"({"installed_at": "2026-01-02T03:04:05+00:00", "version": null, "files": {"a": "1", "b/c": "2"},
            "extra": 7})",
         LocalState{std::nullopt, "2026-01-02T03:04:05+00:00", {{"a", "1"}, {"b/c", "2"}}}},
        {R"({"files": {}})", LocalState{}},
        {R"({"files": null})", std::nullopt},
        {R"({"files": ["a"]})", std::nullopt},
        {R"({"files": {"a": 1}})", std::nullopt},
        {R"({"files": {"a": "1", "a": "2"}})", std::nullopt},
        {R"({"version": 3})", std::nullopt},
        {R"({"version": "1", "version": "2"})", std::nullopt},
        {R"({"version": "1"} x)", std::nullopt},
        {R"(["1", null, {}])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(state_from_text(c.text), c.expected);
    }
}

TEST(StateFile, IsWrittenInItsExactFormatAndCarriesFilesThrough) {
    EXPECT_EQ(state_to_text(LocalState{}),
              "{\n  \"version\": null,\n  \"installed_at\": null,\n  \"files\": {}\n}");
    // Escapes as JSON writes them ("/" stays); bytes that are not UTF-8 are replaced, never refused.
    EXPECT_EQ(state_to_text(LocalState{"a/b\t\x01", std::nullopt, {{"bad\xFF", "\xC3\xA9"}}}),
              "{\n  \"version\": \"a/b\\t\\u0001\",\n  \"installed_at\": null,\n  \"files\": {\n"
              "    \"bad\xEF\xBF\xBD\": \"\xC3\xA9\"\n  }\n}");

    test::TempDir dir;
    const auto file = dir.path() / "profile" / "state.json";
    // Neither the file nor its profile folder exists yet.
    EXPECT_EQ(load_state(file), LocalState{});
    dir.write("profile/state.json", R"({"version": "1.0", "files": {"k\u00e9y": "v\"1", "a": "b"}})");

    // What a finished download does: load, record the version and time, save.
    LocalState state = load_state(file);
    state.version = "1.1";
    state.installed_at = "2026-12-17T03:35:12.123456789+00:00";
    ASSERT_TRUE(save_state(file, state).has_value());
    EXPECT_EQ(test::read_file(file),
              "{\n  \"version\": \"1.1\",\n  \"installed_at\": \"2026-12-17T03:35:12.123456789+00:00\",\n"
              "  \"files\": {\n    \"a\": \"b\",\n    \"k\xC3\xA9y\": \"v\\\"1\"\n  }\n}");
    EXPECT_EQ(load_state(file), state);
}

TEST(StateFile, ResetDeletesTheFileAndTheStoredManifestsAndNeverFails) {
    test::TempDir dir;
    const Folders folders{.install = {}, .data = {}, .storage = dir.path()};
    const auto file = dir.write("state.json", R"({"version": "1"})");
    const auto copies = {dir.write("manifest.copy", "{}"), dir.write("installed-manifest.copy", "{}")};
    const auto settings = dir.write("settings.json", "{}");
    ::chmod(file.c_str(), 0444);
    // The state file is read-only by now, and the reset has to delete it all the same.
    reset_local_state(folders);
    EXPECT_FALSE(std::filesystem::exists(file));
    for (const auto& copy : copies) {
        EXPECT_FALSE(std::filesystem::exists(copy));
    }
    EXPECT_TRUE(std::filesystem::exists(settings));  // the player's choices are not install state
    // These two calls pass simply by returning: first with the files already gone, then with a
    // storage folder that does not exist.
    reset_local_state(folders);
    reset_local_state(Folders{.install = {}, .data = {}, .storage = dir.path() / "no" / "such"});
    EXPECT_EQ(load_state(file), LocalState{});
}

}  // namespace
}  // namespace vaelora
