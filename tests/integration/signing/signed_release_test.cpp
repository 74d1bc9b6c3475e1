// Releases and launcher updates published and signed by vaelora-publish, served by nginx, checked by a
// host built with the test key: what the key vouches for is used; everything else is refused with its
// reason and leaves the installation as it was.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/sha256.hpp"
#include "signing_fixture.hpp"

namespace vaelora {
namespace {

using namespace signing_test;
using test::read_file;

// The peak resident memory of a process, from /proc.
std::uint64_t peak_resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The kernel writes this line as a label, padding and a count in kB. Dropping the six
        // characters of the label leaves text that stoull reads past the padding and up to the
        // unit, so "VmHWM:   20480 kB" gives 20480 * 1024 = 20971520 bytes.
        if (line.starts_with("VmHWM:")) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

TEST(SignedRelease, TheSignedReleaseInstallsAndARenewedStatementKeepsItCurrent) {
    Fixture f;
    ASSERT_EQ(f.publish_release("1.0").status, 0);
    Json first = f.check_and_install();
    EXPECT_EQ(first["ok"]["remote_version"], "1.0");
    // The two files are the ones publish_release writes: the game executable and maps/a.dat.
    EXPECT_EQ(first["ok"]["files_to_download"].size(), 2U);
    EXPECT_EQ(read_file(f.install / "Game" / "data" / "maps" / "a.dat"), "map of 1.0");
    // The data folder lies below the install folder, so snapshot(f.install) in the refusal test
    // also covers the regular files the host keeps there.
    EXPECT_TRUE(fs::exists(f.install / "xdg-data"));

    // Only the statement is renewed here. The files on the server still match the installed ones,
    // so the next check has to accept the new statement and find nothing to download.
    ASSERT_EQ(publish("resign --out " + f.www.string() + " --signing-key " + f.key.string()), 0);
    Json again = f.call("check_updates");
    EXPECT_EQ(again["ok"]["up_to_date"], true) << again.dump();
}

// One way of spoiling the server's offer and the refusal it must lead to. The code is compared
// exactly, the message only as a part of the host's text.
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
             // Replacing the last byte keeps the length the same, so a comparison of sizes could
             // not notice the change.
             text.back() = ' ';  // still valid JSON, other bytes
             std::ofstream(manifest, std::ios::binary | std::ios::trunc) << text;
             // Served as altered: nginx would otherwise send the publisher's compressed copy.
             fs::remove(f.www / PLATFORM / "manifest.json.gz");
         },
         "NETWORK_OTHER", "manifest.json differs from the signed release"},
        {"signed with another key",
         [](Fixture& f) {
             // publish_release signs with whatever `key` names, so this swap gives a well-formed
             // release signed by the key that keygen made for this fixture. The host keeps running
             // with the keys it was built with.
             f.key = f.other_key;
             ASSERT_EQ(f.publish_release("2.0").status, 0);
         },
         "NETWORK_OTHER", "not signed with a release key this launcher trusts"},
        {"expired",
         [](Fixture& f) {
             ASSERT_EQ(publish("resign --out " + f.www.string() + " --signing-key " + f.key.string() +
                               " --expires-in 1s"),
                       0);
             // The wait outlasts the one-second lifetime by more than a second, so the statement
             // has also expired when times are counted in whole seconds.
             std::this_thread::sleep_for(std::chrono::milliseconds(2100));
         },
         "NETWORK_OTHER", "the statement has expired"},
        {"for the other platform",
         [](Fixture& f) {
             // The other platform's release goes to its own tree and only its statement is copied
             // over. It is signed with the right key, and the manifest it was made for differs
             // from the one served here, so the expected message also shows that the platform is
             // judged before the manifest.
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
             // The copy has to be taken before 1.1 is published into the same folder.
             const fs::path saved = f.tmp.path() / "saved-1.0";
             fs::copy(f.www / PLATFORM, saved, fs::copy_options::recursive);
             std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later publishing second
             ASSERT_EQ(f.publish_release("1.1").status, 0);
             // Installing 1.1 makes the host accept the newer statement. Without this step the
             // replayed 1.0 would be the release it already knows and there would be nothing to
             // refuse.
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
        // A new fixture for each case gives it its own folders, server and host, so neither a
        // swapped key nor an accepted release carries over to the next one.
        Fixture f;
        ASSERT_EQ(f.publish_release("1.0").status, 0);
        f.check_and_install();
        c.tamper(f);
        // Taken after the tampering because the replay case installs 1.1 there. The comparison
        // below is about the refused check alone.
        const auto before = snapshot(f.install);

        Json answer = f.call("check_updates");
        ASSERT_TRUE(answer.contains("error")) << answer.dump();
        EXPECT_EQ(answer["error"]["code"], c.code);
        EXPECT_NE(answer["error"]["message"].get<std::string>().find(c.message), std::string::npos)
            << answer.dump();
        EXPECT_EQ(snapshot(f.install), before);
    }
}

// A server that sends a compressed body decoding to 1 GiB where the signed manifest is a few hundred bytes:
// the host stops reading once the body passes the signed length, asks once, keeps nothing and stays small.
TEST(SignedRelease, AManifestLongerThanItsSignedLengthIsRefusedAsItArrivesAndOnlyOnce) {
    Fixture f;
    ASSERT_EQ(f.publish_release("1.0").status, 0);
    f.check_and_install();
    // nginx sends this compressed copy in place of manifest.json, so replacing it changes the body
    // the host decodes while manifest.json and its statement stay as published.
    const fs::path bomb = f.www / PLATFORM / "manifest.json.gz";
    fs::remove(bomb);
    ASSERT_EQ(std::system(("head -c 1073741824 /dev/zero | gzip -9 > " + bomb.string()).c_str()), 0);
    // Deflate shrinks a run of zeros about a thousandfold, so 1 GiB becomes roughly 1 MiB. The
    // size on the wire therefore gives no hint of the decoded length.
    ASSERT_LT(fs::file_size(bomb), 2U * 1024 * 1024);
    const auto before = snapshot(f.tmp.path() / "install");
    // The installation above already asked for the manifest. Counting starts behind those log
    // lines so that only the requests of the next check are seen.
    const std::size_t log_lines = f.nginx->access_log().size();

    Json answer = f.call("check_updates");
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], "NETWORK_OTHER");
    EXPECT_TRUE(mentions(answer, "manifest.json is longer than the")) << answer.dump();

    const auto log = f.nginx->access_log();
    int manifest_requests = 0;
    for (std::size_t i = log_lines; i < log.size(); ++i) {
        // The space after the name matches the end of the path in the logged request line, so a
        // request for manifest.json.gz would not be counted.
        manifest_requests += log[i].find("/manifest.json ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(manifest_requests, 1);
    EXPECT_EQ(snapshot(f.tmp.path() / "install"), before);
    // The peak spans the host's whole life, the installation included, and has to be read while
    // the process still runs. The limit is a quarter of the decoded body, so holding that body in
    // memory would break it.
    EXPECT_LT(peak_resident_bytes(f.host->pid()), 256U * 1024 * 1024);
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
    // The URL and the digest are replaced together and fit each other, so a digest check alone
    // would let this installer through. The refusal has to come from comparing the record with the
    // signed descriptor.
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
    // The host's TMPDIR is this folder, so a downloaded installer would appear here under the last
    // part of its URL.
    EXPECT_FALSE(fs::exists(f.tmp.path() / "other-setup"));

    // latest.json altered by one byte after signing.
    std::string text = read_file(folder / "latest.json");
    text.back() = ' ';
    std::ofstream(folder / "latest.json", std::ios::binary | std::ios::trunc) << text;
    Json altered = f.call("check_launcher_update");
    ASSERT_TRUE(altered.contains("error")) << altered.dump();
    EXPECT_NE(altered["error"]["message"].get<std::string>().find("latest.json differs from the signed"),
              std::string::npos);
    // This is the record as first offered, unchanged. It is refused because of what the server
    // holds now, which shows that the installation does not rely on the earlier check.
    Json not_run = f.call("install_launcher_update", {{"info", offered["ok"]}});
    EXPECT_TRUE(not_run.contains("error")) << not_run.dump();
    EXPECT_FALSE(fs::exists(f.tmp.path() / installer.filename()));

    // Signed again, the same installer is downloaded, checked and started.
    ASSERT_EQ(publish("resign --out " + f.www.string() + " --signing-key " + f.key.string()), 0);
    Json installed = f.call("install_launcher_update", {{"info", offered["ok"]}});
    EXPECT_EQ(installed["ok"], nullptr) << installed.dump();
    // Nobody closes the host's input here, so the exit within ten seconds is the host's own step
    // after starting the installer.
    EXPECT_TRUE(f.host->wait_exit(std::chrono::seconds(10)).has_value());
    EXPECT_TRUE(fs::exists(f.tmp.path() / installer.filename()));
}

}  // namespace
}  // namespace vaelora
