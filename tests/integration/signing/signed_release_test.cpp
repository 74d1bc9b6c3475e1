// Releases and launcher updates published and signed by vaelora-publish, served by nginx, checked by a
// host built with the test key: what the key vouches for is used; everything else is refused with its
// reason and leaves the installation as it was.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/build_config.hpp"
#include "core/sha256.hpp"
#include "support/host_process.hpp"
#include "support/nginx.hpp"
#include "support/paths.hpp"

namespace vaelora {
namespace {

namespace fs = std::filesystem;
using test::HostProcess;
using test::Nginx;
using test::read_file;
using test::TempDir;

const std::string PLATFORM(OS_NAME);
const std::string OTHER_PLATFORM = PLATFORM == "linux" ? "windows" : "linux";

// Runs the real publisher; its output goes to the test log.
int publish(const std::string& args) {
    const std::string command = (test::bin_dir() / "vaelora-publish").string() + " " + args + " 2>&1";
    return std::system(command.c_str());
}

// Every file below `root` with its content, to show that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) {
            files[fs::relative(it->path(), root).string()] = read_file(it->path());
        }
    }
    return files;
}

struct Fixture {
    TempDir tmp;
    fs::path www = tmp.path() / "www";
    fs::path install = tmp.path() / "install";
    fs::path key = tmp.path() / "release-key";
    fs::path other_key = tmp.path() / "other-key";
    std::unique_ptr<Nginx> nginx;
    std::unique_ptr<HostProcess> host;

    Fixture() {
        // The committed key file loses its owner-only mode in a checkout; the publisher insists on it.
        fs::copy_file(VAELORA_TEST_RELEASE_KEY_FILE, key);
        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(publish("keygen --out " + other_key.string()), 0);
        fs::create_directories(www);
        nginx = std::make_unique<Nginx>(Nginx::Options{www, ""});
        HostProcess::Options options;
        options.program = "launcher-host-signed";
        options.args = {"--content-url", nginx->http_url()};
        options.env = {{"VAELORA_INSTALL_DIR", install.string()},
                       {"XDG_DATA_HOME", (install / "xdg-data").string()},
                       {"XDG_CONFIG_HOME", (install / "xdg-config").string()},
                       {"TMPDIR", tmp.path().string()}};
        host = std::make_unique<HostProcess>(options);
    }

    // A game release of two files whose content depends on the version, signed with `key`.
    void publish_release(const std::string& version, const std::string& extra = "") {
        const fs::path input = tmp.path() / ("input-" + version);
        fs::create_directories(input / "maps");
        std::ofstream(input / GAME_EXECUTABLE_NAME) << "game " << version;
        std::ofstream(input / "maps" / "a.dat") << "map of " << version;
        ASSERT_EQ(publish("--out " + www.string() + " --input " + input.string() + " --version " + version +
                          " --signing-key " + key.string() + " " + extra),
                  0);
    }

    Json call(const std::string& cmd, const Json& args = Json::object()) {
        return host->wait_answer(host->send(cmd, args));
    }

    // check_updates, then the download of what it lists; the check's answer.
    Json check_and_install() {
        Json check = call("check_updates");
        EXPECT_TRUE(check.contains("ok")) << check.dump();
        if (!check.contains("ok")) {
            return check;
        }
        Json start = call("start_download", {{"files", check["ok"]["files_to_download"]},
                                             {"manifestPaths", check["ok"]["manifest_paths"]},
                                             {"version", check["ok"]["remote_version"]}});
        EXPECT_EQ(start["ok"], nullptr) << start.dump();
        host->wait_event("download-complete");
        return check;
    }
};

TEST(SignedRelease, TheSignedReleaseInstallsAndARenewedStatementKeepsItCurrent) {
    Fixture f;
    f.publish_release("1.0");
    Json first = f.check_and_install();
    EXPECT_EQ(first["ok"]["remote_version"], "1.0");
    EXPECT_EQ(first["ok"]["files_to_download"].size(), 2U);
    EXPECT_EQ(read_file(f.install / "Game" / "data" / "maps" / "a.dat"), "map of 1.0");
    EXPECT_TRUE(fs::exists(f.install / "xdg-data"));

    ASSERT_EQ(publish("resign --out " + f.www.string() + " --signing-key " + f.key.string()), 0);
    Json again = f.call("check_updates");
    EXPECT_EQ(again["ok"]["up_to_date"], true) << again.dump();
}

struct Refusal {
    std::string name;
    // Changes what the server offers after release 1.0 was installed.
    std::function<void(Fixture&)> tamper;
    std::string code;
    std::string message;
};

TEST(SignedRelease, EveryReleaseTheKeyDoesNotVouchForIsRefusedAndNothingChanges) {
    const std::vector<Refusal> cases = {
        {"manifest altered by one byte",
         [](Fixture& f) {
             const fs::path manifest = f.www / PLATFORM / "manifest.json";
             std::string text = read_file(manifest);
             text.back() = ' ';  // still valid JSON, other bytes
             std::ofstream(manifest, std::ios::binary | std::ios::trunc) << text;
             // Served as altered: nginx would otherwise send the publisher's compressed copy.
             fs::remove(f.www / PLATFORM / "manifest.json.gz");
         },
         "NETWORK_OTHER", "manifest.json differs from the signed release"},
        {"signed with another key",
         [](Fixture& f) {
             f.key = f.other_key;
             f.publish_release("2.0");
         },
         "NETWORK_OTHER", "not signed with this launcher's release key"},
        {"expired",
         [](Fixture& f) {
             ASSERT_EQ(publish("resign --out " + f.www.string() + " --signing-key " + f.key.string() +
                               " --expires-in 1s"),
                       0);
             std::this_thread::sleep_for(std::chrono::milliseconds(2100));
         },
         "NETWORK_OTHER", "the statement has expired"},
        {"for the other platform",
         [](Fixture& f) {
             const fs::path other = f.tmp.path() / "other-www";
             const fs::path input = f.tmp.path() / "input-other";
             fs::create_directories(input);
             std::ofstream(input / (OTHER_PLATFORM == "windows" ? "Vaelora.exe" : "Vaelora")) << "game";
             ASSERT_EQ(publish("--out " + other.string() + " --platform " + OTHER_PLATFORM + " --input " +
                               input.string() + " --version 1.0 --signing-key " + f.key.string()),
                       0);
             fs::copy_file(other / OTHER_PLATFORM / "release.sig", f.www / PLATFORM / "release.sig",
                           fs::copy_options::overwrite_existing);
         },
         "NETWORK_OTHER", "for the platform \"" + OTHER_PLATFORM + "\""},
        {"an older release replayed after a newer one was accepted",
         [](Fixture& f) {
             const fs::path saved = f.tmp.path() / "saved-1.0";
             fs::copy(f.www / PLATFORM, saved, fs::copy_options::recursive);
             std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later publishing second
             f.publish_release("1.1");
             f.check_and_install();
             for (const char* name : {"manifest.json", "release.sig", "version.txt"}) {
                 fs::copy_file(saved / name, f.www / PLATFORM / name, fs::copy_options::overwrite_existing);
             }
         },
         "NETWORK_OTHER", "published before the one this installation already accepted"},
        {"statement missing", [](Fixture& f) { fs::remove(f.www / PLATFORM / "release.sig"); },
         "NETWORK_STATUS", "release.sig"},
        {"statement not a statement",
         [](Fixture& f) { std::ofstream(f.www / PLATFORM / "release.sig") << "{}"; }, "JSON", "statement"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.publish_release("1.0");
        f.check_and_install();
        c.tamper(f);
        const auto before = snapshot(f.install);

        Json answer = f.call("check_updates");
        ASSERT_TRUE(answer.contains("error")) << answer.dump();
        EXPECT_EQ(answer["error"]["code"], c.code);
        EXPECT_NE(answer["error"]["message"].get<std::string>().find(c.message), std::string::npos)
            << answer.dump();
        EXPECT_EQ(snapshot(f.install), before);
    }
}

TEST(SignedLauncherUpdate, OnlyTheSignedDescriptorIsOfferedAndOnlyItsInstallerRuns) {
    Fixture f;
    const fs::path installer = test::test_program("fake_installer");
    const std::string signed_options =
        " --signing-key " + f.key.string() + " --base-url " + f.nginx->http_url();
    ASSERT_EQ(publish("--out " + f.www.string() + " --installer " + installer.string() +
                      " --installer-version 9.0" + signed_options),
              0);
    Json offered = f.call("check_launcher_update");
    ASSERT_TRUE(offered.contains("ok") && offered["ok"].is_object()) << offered.dump();
    EXPECT_EQ(offered["ok"]["version"], "9.0");

    // An installer the descriptor does not name is not downloaded, however its digest is given.
    const fs::path folder = f.www / "launcher-updates" / PLATFORM;
    std::ofstream(folder / "other-setup") << "not the signed installer";
    Json swapped = offered["ok"];
    swapped["installer_url"] = f.nginx->http_url() + "/launcher-updates/" + PLATFORM + "/other-setup";
    Sha256 digest;
    digest.update(std::string_view("not the signed installer"));
    swapped["installer_sha256"] = digest.hex_final();
    Json refused = f.call("install_launcher_update", {{"info", swapped}});
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_EQ(refused["error"]["code"], "NETWORK_OTHER");
    EXPECT_NE(
        refused["error"]["message"].get<std::string>().find("not the one the signed launcher update names"),
        std::string::npos);
    EXPECT_FALSE(fs::exists(f.tmp.path() / "other-setup"));

    // latest.json altered by one byte after signing.
    std::string text = read_file(folder / "latest.json");
    text.back() = ' ';
    std::ofstream(folder / "latest.json", std::ios::binary | std::ios::trunc) << text;
    Json altered = f.call("check_launcher_update");
    ASSERT_TRUE(altered.contains("error")) << altered.dump();
    EXPECT_NE(altered["error"]["message"].get<std::string>().find("latest.json differs from the signed"),
              std::string::npos);
    Json not_run = f.call("install_launcher_update", {{"info", offered["ok"]}});
    EXPECT_TRUE(not_run.contains("error")) << not_run.dump();
    EXPECT_FALSE(fs::exists(f.tmp.path() / installer.filename()));

    // Signed again, the same installer is downloaded, checked and started.
    ASSERT_EQ(publish("resign --out " + f.www.string() + " --signing-key " + f.key.string()), 0);
    Json installed = f.call("install_launcher_update", {{"info", offered["ok"]}});
    EXPECT_EQ(installed["ok"], nullptr) << installed.dump();
    EXPECT_TRUE(f.host->wait_exit(std::chrono::seconds(10)).has_value());
    EXPECT_TRUE(fs::exists(f.tmp.path() / installer.filename()));
}

}  // namespace
}  // namespace vaelora
