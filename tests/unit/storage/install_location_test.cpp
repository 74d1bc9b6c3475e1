/*
 * Pins down how the launcher picks its install folder and the folders that follow from it. The
 * first test hands derive_install_dir plain optional values, so its rules can be tried without
 * setting up a real environment. The second sets environment variables through EnvOverride and
 * checks what resolve_folders makes of them, from the game's data folder to the launcher's own
 * settings, state and manifest files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/build_config.hpp"
#include "storage/install_location.hpp"
#include "support/env_override.hpp"

namespace vaelora {
namespace {

using std::filesystem::path;
using test::EnvOverride;

// The order under test is variable, executable's folder, profile, then the current folder ".". An
// executable inside a development tree is passed over, so such a build falls through to the
// profile.
TEST(InstallLocation, FirstRuleThatYieldsWins) {
    struct Case {
        const char* name;
        // Unset and empty differ: std::nullopt moves on to the next rule, while an empty string
        // still wins and gives an empty path.
        std::optional<std::string> variable;
        std::optional<path> executable;
        std::optional<path> profile;
        path expected;
    };
    const path profile = "/home/p/.local/share/vaelora/Launcher/data";
    const Case cases[] = {
        {"variable taken unchanged", "/games/missing", "/opt/launcher/launcher", profile, "/games/missing"},
        {"empty variable is an empty path", "", "/opt/launcher/launcher", profile, ""},
        {"executable's folder", std::nullopt, "/games/Launcher/launcher", profile, "/games/Launcher"},
        {"development tree, slash marker", std::nullopt, "/src/launcher/target/debug/launcher", profile,
         profile},
        {"marker in any case", std::nullopt, "/src/launcher/TaRgEt/release/launcher", profile, profile},
        {"backslash marker", std::nullopt, "/mnt/c\\Src\\TARGET\\debug/launcher", profile, profile},
        {"target as the last component only", std::nullopt, "/src/launcher/target/launcher", profile,
         "/src/launcher/target"},
        {"a name that only starts with target", std::nullopt, "/src/targets/x/launcher", profile,
         "/src/targets/x"},
        {"no executable", std::nullopt, std::nullopt, profile, profile},
        {"executable without a folder", std::nullopt, "launcher", profile, profile},
        {"development tree and no profile", std::nullopt, "/src/target/debug/launcher", std::nullopt, "."},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, "."},
        // UTF-8 text, never read in the narrow code page (Windows would mangle or reject these names).
        {"variable with Greek and Japanese names", "/games/\u0391\u03b8\u03ae\u03bd\u03b1/\u30b2\u30fc\u30e0",
         "/opt/launcher/launcher", profile,
         path(u8"/games/\u0391\u03b8\u03ae\u03bd\u03b1/\u30b2\u30fc\u30e0")},
    };
    // The marker is target as a whole component with a further folder below it. For
    // /src/launcher/target/debug/launcher the folder is /src/launcher/target/debug, which has it,
    // so the profile wins. For /src/launcher/target/launcher the folder ends at target, so that
    // folder is the answer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(derive_install_dir(c.variable, c.executable, c.profile), c.expected);
    }
}

TEST(InstallLocation, FoldersAreResolvedFromTheEnvironment) {
    {
        // HOME and XDG_DATA_HOME point to different places, so the storage path below shows that
        // XDG_DATA_HOME takes precedence. Each case keeps its override in a block of its own, so
        // one object is gone before the next is built.
        EnvOverride env({{"VAELORA_INSTALL_DIR", "/games/F"},
                         {"HOME", "/home/p"},
                         {"XDG_DATA_HOME", "/xdg/data"},
                         {"XDG_CONFIG_HOME", std::nullopt}});
        const Folders folders = resolve_folders();
        EXPECT_EQ(folders.install, path("/games/F"));
        EXPECT_EQ(folders.data, path("/games/F/Game/data"));
        EXPECT_EQ(folders.game_executable(), path("/games/F/Game/data") / std::string(GAME_EXECUTABLE_NAME));
        // Settings stay per user even when the game lives elsewhere, and so do all the launcher's own files.
        const path storage("/xdg/data/vaelora/Launcher/data");
        EXPECT_EQ(folders.storage, storage);
        EXPECT_EQ(folders.settings_file(), storage / "settings.json");
        EXPECT_EQ(folders.state_file(), storage / "state.json");
        EXPECT_EQ(folders.manifest_copy(), storage / "manifest.copy");
        EXPECT_EQ(folders.release_trust_file(), storage / "release-trust.json");
        // The second manifest path is worked out from the first: same folder, file name prefixed
        // with "installed-".
        EXPECT_EQ(installed_manifest_path(folders.manifest_copy()), storage / "installed-manifest.copy");
    }
    {
        // Without a home the user's folders cannot be derived: the files go to the install location.
        EnvOverride env({{"VAELORA_INSTALL_DIR", "/games/G"},
                         {"HOME", std::nullopt},
                         {"XDG_DATA_HOME", std::nullopt},
                         {"XDG_CONFIG_HOME", std::nullopt}});
        EXPECT_EQ(resolve_folders().storage, path("/games/G"));
    }
    {
        // A missing roaming folder alone also means no per-user folder.
        EnvOverride env({{"VAELORA_INSTALL_DIR", "/games/H"},
                         {"HOME", std::nullopt},
                         {"XDG_DATA_HOME", "/xdg/data"},
                         {"XDG_CONFIG_HOME", std::nullopt}});
        EXPECT_EQ(resolve_folders().storage, path("/games/H"));
    }
    {
        // A value that is not valid text counts as unset.
        EnvOverride env("VAELORA_INSTALL_DIR", "/games/\xFF");
        // The test can only say what the folder is not, since the fallback depends on where the
        // test program itself runs.
        EXPECT_NE(resolve_folders().install, path("/games/\xFF"));
    }
}

}  // namespace
}  // namespace vaelora
