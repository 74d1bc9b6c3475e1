#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "storage/settings.hpp"
#include "support/paths.hpp"

namespace vaelora {
namespace {

TEST(SettingsFile, IsReadStrictlyOrIgnoredAsAWhole) {
    struct Case {
        const char* text;
        std::optional<Settings> expected;
    };
    const Case cases[] = {
        {R"({"locale": "fr", "theme": "dark", "sound_enabled": false, "sound_volume": 0.25})",
         Settings{"fr", "dark", false, 0.25F}},
        {" \n{\"sound_volume\": null, \"locale\": null}\n\t", Settings{}},
        {"{}", Settings{}},
        // An integer volume is read as a number; clamping is left to the reader of the value.
        {R"({"sound_volume": 2})", Settings{.sound_volume = 2.0F}},
        {R"({"sound_volume": 1})", Settings{.sound_volume = 1.0F}},
        // Beyond single precision, the largest volume of its sign: it is written back as it reads.
        {R"({"sound_volume": 1e300})", Settings{.sound_volume = std::numeric_limits<float>::max()}},
        {R"({"sound_volume": -4e38})", Settings{.sound_volume = std::numeric_limits<float>::lowest()}},
        {R"({"theme": "x", "window": {"w": 1}, "zoom": [1]})", Settings{.theme = "x"}},
        {R"({"locale": "fr", "download_limit": 2000000})",
         Settings{.locale = "fr", .download_limit = 2000000}},
        {R"({"download_limit": 18446744073709551615})", Settings{.download_limit = 18446744073709551615U}},
        {R"({"download_limit": null})", Settings{}},
        {R"({"download_limit": 1, "download_limit": 2})", std::nullopt},
        {R"({"locale": "de", "locale": "fr"})", std::nullopt},
        {R"({"locale": 5, "theme": "dark"})", std::nullopt},
        {R"({"sound_enabled": "true"})", std::nullopt},
        {R"({"sound_volume": "0.5"})", std::nullopt},
        {R"({"theme": "dark"} {})", std::nullopt},
        {R"({"theme": "dark"},)", std::nullopt},
        {R"(["fr", "dark", true, 0.5])", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
        {"{\"locale\": \"\xFF\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(settings_from_text(c.text), c.expected);
    }
}

// A limit is a whole number of bytes per second above 0. Any other value reads as no limit and costs the
// player none of the choices beside it, from the file on disk too.
TEST(SettingsFile, AnUnusableDownloadLimitReadsAsNoLimitAndKeepsTheRest) {
    const char* values[] = {
        "0",
        "-5",
        "1.5",
        "2e6",
        R"("2000000")",
        "true",
        "[1000]",
        R"({"bytes": 1000})",
        "18446744073709551616",  // one above the largest whole number kept
        "1e300",                 // far beyond, written as a floating-point number
        "-0",
    };
    const Settings kept{.locale = "fr", .theme = "dark", .sound_enabled = false, .sound_volume = 0.25F};
    test::TempDir dir;
    for (const char* value : values) {
        SCOPED_TRACE(value);
        const std::string text = std::string(R"({"locale": "fr", "theme": "dark", "download_limit": )") +
                                 value + R"(, "sound_enabled": false, "sound_volume": 0.25})";
        EXPECT_EQ(settings_from_text(text), kept);
        EXPECT_EQ(load_settings(dir.write("settings.json", text)), kept);
    }
}

TEST(SettingsFile, IsWrittenInItsExactFormat) {
    EXPECT_EQ(settings_to_text(Settings{.locale = "fr"}),
              "{\n  \"locale\": \"fr\",\n  \"theme\": null,\n  \"sound_enabled\": null,\n  \"sound_volume\": "
              "null\n}");
    EXPECT_EQ(
        settings_to_text(Settings{"pt-BR", "high \"contrast\"", true, 0.7F}),
        "{\n  \"locale\": \"pt-BR\",\n  \"theme\": \"high \\\"contrast\\\"\",\n  \"sound_enabled\": true,\n"
        "  \"sound_volume\": 0.7\n}");
    // The limit comes after the four choices, and only while one is set.
    EXPECT_EQ(settings_to_text(Settings{.theme = "dark", .download_limit = 1048576}),
              "{\n  \"locale\": null,\n  \"theme\": \"dark\",\n  \"sound_enabled\": null,\n"
              "  \"sound_volume\": null,\n  \"download_limit\": 1048576\n}");
    struct Volume {
        float value;
        const char* text;
    };
    const Volume volumes[] = {
        {1.0F, "1.0"},
        {0.0F, "0.0"},
        {0.1F, "0.1"},
        {0.33F, "0.33"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& v : volumes) {
        const std::string text = settings_to_text(Settings{.sound_enabled = false, .sound_volume = v.value});
        EXPECT_NE(text.find(std::string("\"sound_volume\": ") + v.text + "\n}"), std::string::npos) << text;
        auto back = settings_from_text(text);
        ASSERT_TRUE(back.has_value());
        if (std::isfinite(v.value)) {
            EXPECT_EQ(back->sound_volume, v.value);
        } else {
            EXPECT_EQ(back->sound_volume, std::nullopt);
        }
    }
}

TEST(SettingsFile, LoadNeverFailsAndSaveCreatesTheFolders) {
    test::TempDir dir;
    const auto file = dir.path() / "new" / "nested" / "settings.json";
    EXPECT_EQ(load_settings(file), Settings{});
    EXPECT_EQ(load_settings(dir.path()), Settings{});  // a folder where the file should be

    const Settings chosen{"uk", "forest", true, 0.7F, 5000000};
    ASSERT_TRUE(save_settings(file, chosen).has_value());
    EXPECT_EQ(load_settings(file), chosen);
    EXPECT_EQ(test::read_file(file), settings_to_text(chosen));

    // A file that cannot be read as settings loads as nothing chosen and is left as it is.
    dir.write("new/nested/settings.json", R"({"locale": "de", "locale": "fr"})");
    EXPECT_EQ(load_settings(file), Settings{});
    EXPECT_EQ(test::read_file(file), R"({"locale": "de", "locale": "fr"})");
}

TEST(SettingsFile, ClampsVolumesIntoRange) {
    EXPECT_EQ(clamp_volume(-0.2F), 0.0F);
    EXPECT_EQ(clamp_volume(1.7F), 1.0F);
    EXPECT_EQ(clamp_volume(std::numeric_limits<float>::infinity()), 1.0F);
    EXPECT_EQ(clamp_volume(0.3F), 0.3F);
}

}  // namespace
}  // namespace vaelora
