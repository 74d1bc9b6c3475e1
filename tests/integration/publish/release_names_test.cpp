// The publisher's name rules against the launcher's own: a name the publisher accepts is one the launcher
// installs at exactly that name, and the other way round, except for the rules the publisher adds for
// its own formats, which are marked in the table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/data_path.hpp"
#include "catalogue/remote.hpp"
#include "launcher_update.hpp"
#include "release_names.hpp"
#include "updater/install.hpp"

namespace vaelora::publish {
namespace {

struct NameCase {
    std::string name;
    const char* platform;
    // The publisher refuses it by a rule of its own although the launcher would install it as named.
    bool publisher_only = false;
};

// The publisher accepts exactly what the launcher keeps as it is, except by a rule of its own.
void expect_agreement(bool accepted, bool launcher_keeps_it, bool publisher_only) {
    if (publisher_only) {
        EXPECT_TRUE(launcher_keeps_it);
        EXPECT_FALSE(accepted);
    } else {
        EXPECT_EQ(accepted, launcher_keeps_it);
    }
}

TEST(ReleaseNames, PublisherAcceptsAPathExactlyWhenTheLauncherInstallsItThere) {
    const std::vector<NameCase> cases = {
        {"maps/harbor.pak", "linux"},
        {"lore/Mémoires du port.txt", "linux"},
        {"Vaelora.exe", "windows"},
        {"shots 12:30/a.png", "linux"},  // the launcher drops a component holding ":"
        {"a\\b/c.txt", "linux"},         // ... or "\"
        {"a//b.txt", "linux"},           // ... or an empty one
        {"./a.txt", "linux"},
        {"a/../b.txt", "linux"},
        {"/a.txt", "linux"},
        {"a/", "linux"},
        {"..", "linux"},
        {"", "linux"},
        {std::string("nul\0byte", 8), "linux"},
        {"line\nbreak", "linux", true},         // manifest hash lines must stay unambiguous
        {"bad\xFFname", "linux", true},         // manifests are UTF-8
        {"maps/harbor.dl.tmp", "linux", true},  // would be taken for a partial download
        {"maps/HARBOR.DL.TMP", "windows", true},
        {"logs/con.txt", "windows", true},  // Windows device name
        {"readme.", "windows", true},       // Windows strips the dot
        {"a?b", "windows", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name) + " for " + c.platform);
        const auto rules = platform_rules(c.platform).value();
        const bool accepted = !path_problem(c.name, rules).has_value();
        // An empty local path is the data folder itself, where nothing is installed.
        const bool installed_as_named = !c.name.empty() && data_relative_path(c.name) == c.name;
        expect_agreement(accepted, installed_as_named, c.publisher_only);
    }
}

TEST(ReleaseNames, PublisherAcceptsAnInstallerNameExactlyWhenLaunchersSaveItUnderIt) {
    const std::vector<NameCase> cases = {
        {"Setup-1.2.exe", "windows"},
        {"vaelora-launcher_1.2+b7.AppImage", "linux"},
        {"", "linux"},
        {".", "linux"},
        {"..", "linux"},
        {"Setup 1.2.exe", "linux", true},  // launchers request the address as written
        {"Setup%201.exe", "linux", true},
        {".setup", "linux", true},  // a hidden file in the temporary folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool accepted = !installer_name_problem(c.name).has_value();
        const bool saved_as_named = installer_file_name("https://c.example.net/launcher-updates/" +
                                                        std::string(c.platform) + "/" + c.name) == c.name;
        expect_agreement(accepted, saved_as_named, c.publisher_only);
    }
}

TEST(ReleaseNames, PublisherAcceptsAVersionExactlyWhenLaunchersReadItBackUnchanged) {
    struct VersionCase {
        std::string version;
        bool publisher_only = false;
    };
    const std::vector<VersionCase> cases = {
        {"1.4.2"},         {"2026.12 hotfix"},
        {" 1.4.2"},        {"1.4.2\n"},
        {"1.4.2\u00A0"},  // white space beyond ASCII is trimmed by launchers too
        {"\u2003"},        {""},
        {"1.4\x01", true},  // control characters never reach a version.txt line
        {"1.\xC3", true},   // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.version));
        const bool accepted = !version_problem(c.version).has_value();
        const bool read_back = !c.version.empty() && trim_white_space(c.version) == c.version;
        expect_agreement(accepted, read_back, c.publisher_only);
    }
}

}  // namespace
}  // namespace vaelora::publish
