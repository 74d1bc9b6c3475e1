// The Windows platform layer: environment text in UTF-16, the executable's path, the known folders and the
// install location derived from them, with text beyond the ANSI code page.

#include <gtest/gtest.h>

#include "platform/system.hpp"
#include "storage/install_location.hpp"
#include "support/env_override.hpp"
#include "support/paths.hpp"
#include "windows_paths.hpp"

namespace vaelora {
namespace {

namespace fs = std::filesystem;
using test::EnvOverride;
using test::utf8_path;

// The escapes are the UTF-8 bytes of the name, so the text does not depend on how the compiler
// reads this source.
const std::string NON_ASCII =
    "C:\\Spiele\\\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0 \xCE\xA9";  // C:\Spiele\ゲーム Ω

TEST(EnvironmentWindows, ReadsVariablesAsUtf8AndTellsEmptyFromUnset) {
    {
        EnvOverride set("VAELORA_TEST_VALUE", NON_ASCII);
        EXPECT_EQ(platform::env_var("VAELORA_TEST_VALUE"), NON_ASCII);
    }
    // The override ended with its scope, so the variable is unset again.
    EXPECT_EQ(platform::env_var("VAELORA_TEST_VALUE"), std::nullopt);
    EnvOverride empty("VAELORA_TEST_VALUE", "");
    // An empty value is still a value and must not come back as nullopt.
    EXPECT_EQ(platform::env_var("VAELORA_TEST_VALUE"), "");
    // A lone surrogate is no valid Unicode: the variable counts as unset.
    ASSERT_TRUE(SetEnvironmentVariableW(L"VAELORA_TEST_VALUE", L"bad \xD800 text"));
    // The text is set directly as UTF-16 because a lone surrogate has no valid UTF-8 form to pass
    // to EnvOverride.
    EXPECT_EQ(platform::env_var("VAELORA_TEST_VALUE"), std::nullopt);
}

TEST(InstallLocationWindows, TheVariableNamesANonAsciiFolderExactly) {
    EnvOverride set("VAELORA_INSTALL_DIR", NON_ASCII);
    const Folders folders = resolve_folders();
    // Compared as paths built from UTF-8, so a detour through the ANSI code page that lost a
    // letter would show.
    EXPECT_EQ(folders.install, utf8_path(NON_ASCII));
    EXPECT_EQ(folders.data, utf8_path(NON_ASCII) / "Game" / "data");
    EXPECT_EQ(folders.game_executable().filename(), fs::path("Vaelora.exe"));
}

TEST(FoldersWindows, ComeFromTheSystem) {
    const auto executable = platform::executable_path();
    ASSERT_TRUE(executable);
    // This is the test program's own file name; renaming the program means changing it here too.
    EXPECT_EQ(executable->filename(), fs::path("unit_windows_test.exe"));
    EXPECT_TRUE(executable->is_absolute());

    const auto local = platform::local_data_dir();
    const auto roaming = platform::roaming_data_dir();
    ASSERT_TRUE(local && roaming);
    EXPECT_TRUE(local->is_absolute() && roaming->is_absolute());
    // Two different folders, so mixing up local and roaming cannot go unnoticed; the storage below
    // belongs under the local one.
    EXPECT_NE(*local, *roaming);
    EXPECT_EQ(resolve_folders().storage, *local / "vaelora" / "Launcher" / "data");

    test::TempDir dir;
    const fs::path temp = dir.path() / utf8_path("\xCE\xB8 temp");  // θ temp
    EnvOverride tmp({{"TMP", test::utf8(temp)}, {"TEMP", test::utf8(temp)}});
    // Appending "" adds a trailing separator, which counts when paths are compared: "temp\" and
    // "temp" are not equal.
    EXPECT_EQ(platform::temp_dir(), temp / "");
}

TEST(LanguagesWindows, TheUsersPreferredLanguagesAreNamedLanguageRegion) {
    const auto languages = platform::preferred_ui_languages();
    ASSERT_FALSE(languages.empty());
    for (const auto& name : languages) {
        // "en-US" passes, a bare "en" does not.
        EXPECT_NE(name.find('-'), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace vaelora
