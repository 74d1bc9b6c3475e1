/*
 * Checks how the platform functions read the process environment and start the system's URL
 * opener. A case places its variables in an EnvOverride, calls the function while that object is
 * in scope and compares the result. The language cases start from a blank locale, so the settings
 * of the machine running them have no say. The opener case puts a script of its own on PATH, then
 * watches both the file the script writes and /proc, because the started program runs on after the
 * call returns.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.hpp"
#include "support/env_override.hpp"
#include "support/paths.hpp"

namespace vaelora {
namespace {

using test::EnvOverride;
using Env = std::map<std::string, std::optional<std::string>>;

// A nullopt value stands for a variable that is not set at all, unlike an empty string, which is
// set.
Env no_locale() {
    return {{"LANGUAGE", std::nullopt},
            {"LC_ALL", std::nullopt},
            {"LC_MESSAGES", std::nullopt},
            {"LANG", std::nullopt}};
}

// Traced for LANGUAGE "fr_FR:en::en_US" with LANG "de_DE.UTF-8": the list is split at colons, its
// empty item is dropped, "_" becomes "-", and LANG follows last without its encoding, giving
// fr-FR, en, en-US, de-DE.
TEST(PreferredLanguages, ComeFromTheLanguageVariablesInOrder) {
    struct Case {
        Env env;
        std::vector<std::string> expected;
    };
    // C and POSIX name no language and so add nothing. A suffix such as "@latin" is cut off, and a
    // language named by both LANGUAGE and LANG is listed once.
    const Case cases[] = {
        {{}, {}},
        {{{"LANG", "de_AT.UTF-8"}}, {"de-AT"}},
        {{{"LANG", "C.UTF-8"}}, {}},
        {{{"LANG", "POSIX"}}, {}},
        {{{"LANG", "sr_RS@latin"}, {"LANGUAGE", ""}}, {"sr-RS"}},
        {{{"LANGUAGE", "fr_FR:en::en_US"}, {"LANG", "de_DE.UTF-8"}}, {"fr-FR", "en", "en-US", "de-DE"}},
        {{{"LANGUAGE", "pt_BR"}, {"LANG", "pt_BR.UTF-8"}}, {"pt-BR"}},
        // The first set variable of LC_ALL, LC_MESSAGES and LANG is the one in effect.
        {{{"LC_ALL", "pt_BR.UTF-8"}, {"LC_MESSAGES", "es_ES"}, {"LANG", "de_DE"}}, {"pt-BR"}},
        {{{"LC_MESSAGES", "es_ES"}, {"LANG", "de_DE"}}, {"es-ES"}},
    };
    for (const auto& c : cases) {
        Env env = no_locale();
        for (const auto& [name, value] : c.env) {
            // Assignment replaces the nullopt from no_locale(); insert() would keep it and the
            // case's value would be lost.
            env[name] = value;
        }
        EnvOverride override(env);
        SCOPED_TRACE(testing::PrintToString(c.expected));
        EXPECT_EQ(platform::preferred_ui_languages(), c.expected);
    }
}

TEST(EnvironmentAndFolders, FollowTheXdgRulesAndRefuseInvalidText) {
    {
        EnvOverride override("VAELORA_TEST_VALUE", "caf\xC3\xA9");
        EXPECT_EQ(platform::env_var("VAELORA_TEST_VALUE"), "caf\xC3\xA9");
    }
    // In turn: a byte that UTF-8 does not use, a lead byte with nothing after it, an encoded
    // surrogate and an overlong "/". Such a value reads as if it were not set.
    for (const char* invalid : {"\xFF", "caf\xC3", "\xED\xA0\x80", "\xC0\xAF"}) {
        EnvOverride override("VAELORA_TEST_VALUE", invalid);
        EXPECT_EQ(platform::env_var("VAELORA_TEST_VALUE"), std::nullopt);
    }
    {
        // Set but empty is still a value, distinct from nullopt.
        EnvOverride override("VAELORA_TEST_VALUE", "");
        EXPECT_EQ(platform::env_var("VAELORA_TEST_VALUE"), "");
    }
    {
        // A relative XDG path is ignored, so the config folder falls back to .config under HOME
        // while the absolute data path is taken as it is.
        EnvOverride override({{"HOME", "/home/p"},
                              {"XDG_DATA_HOME", "/data"},
                              {"XDG_CONFIG_HOME", "relative"},
                              {"TMPDIR", "/scratch"}});
        EXPECT_EQ(platform::local_data_dir(), std::filesystem::path("/data"));
        EXPECT_EQ(platform::roaming_data_dir(), std::filesystem::path("/home/p/.config"));
        EXPECT_EQ(platform::temp_dir(), std::filesystem::path("/scratch"));
    }
    {
        // An empty XDG_DATA_HOME counts as not set, and without HOME there is nothing to build a
        // default from. The temporary folder needs no HOME and ends at /tmp.
        EnvOverride override({{"HOME", std::nullopt},
                              {"XDG_DATA_HOME", ""},
                              {"XDG_CONFIG_HOME", std::nullopt},
                              {"TMPDIR", std::nullopt}});
        EXPECT_EQ(platform::local_data_dir(), std::nullopt);
        EXPECT_EQ(platform::roaming_data_dir(), std::nullopt);
        EXPECT_EQ(platform::temp_dir(), std::filesystem::path("/tmp"));
    }
    auto exe = platform::executable_path();
    ASSERT_TRUE(exe.has_value());
    // This is the name of the test program itself, so renaming the program means changing it here
    // too.
    EXPECT_EQ(exe->filename(), "unit_platform_test");
}

// Children of this process that have ended but were never collected.
int zombie_children() {
    int zombies = 0;
    const std::string me = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Entries of /proc that are not processes give no such line, and a process may end between
        // the listing and this read.
        if (!std::getline(stat, line)) {
            continue;
        }
        // "pid (name) state ppid ...": the name may hold spaces, so read after the last ')'.
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        // For "57 (a b) Z 12 ..." this reads state "Z" and parent "12"; the parent is compared as
        // text with our own pid.
        std::string state;
        std::string parent;
        rest >> state >> parent;
        if (parent == me && state == "Z") {
            ++zombies;
        }
    }
    return zombies;
}

TEST(OpenUrl, StartsTheOpenerWithTheUrlAsOneArgumentAndCollectsIt) {
    test::TempDir dir;
    const auto record = dir.path() / "opened.txt";
    const auto opener =
        dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"$VAELORA_OPENED\"\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    // The space, "$(id)" and the backquotes would be split or run if the address passed through a
    // shell.
    const std::string url = "https://example.test/a b?x=1&y=$(id);`id`";
    {
        // PATH holds just the script's folder, so a real xdg-open cannot be picked up by mistake.
        EnvOverride override({{"PATH", (dir.path() / "bin").string()}, {"VAELORA_OPENED", record.string()}});
        ASSERT_TRUE(platform::open_url(url).has_value());
    }
    // The script finishes in its own time, so poll for both its record and its collection, with a
    // limit so that a failure cannot hang the run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((test::read_file(record).empty() || zombie_children() > 0) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The script writes its argument count before the first argument, so "1|" proves the address
    // was not split.
    EXPECT_EQ(test::read_file(record), "1|" + url);
    EXPECT_EQ(zombie_children(), 0);

    // With no xdg-open on PATH, the failed start has to come back to the caller as an error with
    // the system's text.
    EnvOverride override("PATH", (dir.path() / "nowhere").string());
    auto refused = platform::open_url(url);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "cannot start xdg-open: No such file or directory");
}

}  // namespace
}  // namespace vaelora
