/*
 * Runs the launcher host as a child process against loopback content servers and checks how it
 * finds, downloads, verifies and starts a launcher update. A test serves a descriptor or an
 * installer, sends a command and compares the JSON answer, the server's request counts and the
 * files left in the host's TMPDIR. The record that check_launcher_update answers has the form
 * install_launcher_update takes as `info`; some tests build it by hand to skip the check. Served
 * responses can be replaced while the host runs. Request ids count up from 1 for each host, so
 * adding a call before a comparison of a whole answer changes the expected id.
 */
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "core/build_config.hpp"
#include "support/content.hpp"
#include "support/host_process.hpp"
#include "support/loopback_server.hpp"
#include "support/paths.hpp"

namespace vaelora {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string DESCRIPTOR_PATH = "/launcher-updates/" + std::string(OS_NAME) + "/latest.json";

// The digest in upper case. The installation that succeeds with it shows that the host compares
// digests without regard to case.
std::string upper_sha256(std::string_view bytes) {
    std::string hex = test::sha256_of(bytes);
    for (char& c : hex) {
        // toupper is undefined for negative values other than EOF, hence the step through unsigned
        // char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return hex;
}

// The host pointed at a loopback content server, with its own temporary folder.
struct Fixture {
    // The order of the members matters: the host's arguments use the server's address and the
    // folder's path, so both must exist first. Destruction runs the other way, and the host goes
    // before the folder and the server it uses.
    test::LoopbackServer server;
    test::TempDir tmp;
    test::HostProcess host{
        {.args = {"--content-url", server.base_url()}, .env = {{"TMPDIR", tmp.path().string()}}}};

    // Blocks until the answer with the id of this request arrives. A test that has to act while a
    // command is pending uses send and wait_answer separately.
    Json call(const std::string& cmd, const Json& args = Json::object()) {
        return host.wait_answer(host.send(cmd, args));
    }
};

TEST(CheckLauncherUpdateThroughTheHost, AnswersTheRecordNullOrTheError) {
    Fixture f;
    const Json offered = {{"version", "1.2.0"},
                          {"installer_url", "https://cdn.example/Setup-1.2.exe"},
                          {"installer_sha256", "ab"},
                          {"released_at", "2026-03-01T00:00:00+00:00"}};
    f.server.serve(DESCRIPTOR_PATH, test::Response::text(200, offered.dump()));
    Json expected = offered;
    // The served descriptor has no notes; the answer carries the member all the same, as null.
    expected["notes"] = nullptr;
    EXPECT_EQ(f.call("check_launcher_update"), (Json{{"id", 1}, {"ok", expected}}));

    Json same = offered;
    // A version with a leading "v" and only two parts is still understood, and this one is not
    // offered as an update.
    same["version"] = "v1.0";
    f.server.serve(DESCRIPTOR_PATH, test::Response::text(200, same.dump()));
    EXPECT_EQ(f.call("check_launcher_update")["ok"], nullptr);

    // A missing descriptor means that nothing is published, so the answer is null and not an
    // error.
    f.server.serve(DESCRIPTOR_PATH, test::Response::text(404, ""));
    EXPECT_EQ(f.call("check_launcher_update")["ok"], nullptr);

    // Retried with waits of 1 s and 2 s, then reported.
    f.server.serve(DESCRIPTOR_PATH, test::Response::text(503, ""));
    // The server's count covers the whole test, so the requests of the three checks above have to
    // be set apart from the ones that follow.
    const std::size_t before = f.server.request_count(DESCRIPTOR_PATH);
    Json failed = f.call("check_launcher_update")["error"];
    EXPECT_EQ(failed["code"], "NETWORK_STATUS");
    EXPECT_EQ(failed["data"], (Json{{"status", 503}, {"url", f.server.url(DESCRIPTOR_PATH)}}));
    auto requests = f.server.requests(DESCRIPTOR_PATH);
    ASSERT_EQ(requests.size(), before + 3);
    // The waits of 1 s and 2 s put the third request 3 s after the first; the bound leaves 100 ms
    // of tolerance.
    EXPECT_GE(requests[before + 2].received_at - requests[before].received_at,
              std::chrono::milliseconds(2900));
}

TEST(InstallLauncherUpdateThroughTheHost, AMismatchKeepsTheLauncherRunningAndStartsNothing) {
    Fixture f;
    f.server.serve("/launcher/Setup-1.2.exe", test::Response::text(200, "not the installer"));
    Json info = {{"version", "1.2.0"},
                 {"installer_url", f.server.url("/launcher/Setup-1.2.exe")},
                 {"installer_sha256", upper_sha256("the installer")},
                 {"released_at", "2026-03-01"},
                 {"notes", nullptr}};
    Json failed = f.call("install_launcher_update", {{"info", info}})["error"];
    EXPECT_EQ(failed["code"], "HASH_MISMATCH");
    // The download is named after the last part of the URL and placed in TMPDIR.
    EXPECT_EQ(failed["data"]["path"], (f.tmp.path() / "Setup-1.2.exe").string());
    EXPECT_FALSE(fs::exists(f.tmp.path() / "Setup-1.2.exe"));

    // A record without its required members is refused by the command surface with a plain text.
    Json refused = f.call("install_launcher_update", {{"info", {{"version", "1.2.0"}}}})["error"];
    EXPECT_TRUE(refused.is_string()) << refused.dump();

    // After a successful installation the host exits about 800 ms after its answer. Waiting longer
    // than that would reveal an exit wrongly scheduled by the failed one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(f.call("game_is_running")["ok"], false);
    f.host.close_input();
    EXPECT_EQ(f.host.wait_exit(std::chrono::seconds(30)), 0);
}

TEST(InstallLauncherUpdateThroughTheHost, StartsTheVerifiedInstallerThenExitsAfterAnswering) {
    Fixture f;
    const std::string installer = test::read_file(test::test_program("fake_installer"));
    ASSERT_FALSE(installer.empty());
    f.server.serve("/launcher/Setup-1.2.exe", test::Response::text(200, installer));
    Json info = {{"version", "1.2.0"},
                 {"installer_url", f.server.url("/launcher/Setup-1.2.exe")},
                 {"installer_sha256", upper_sha256(installer)},
                 {"released_at", "2026-03-01"}};

    Json answer = f.call("install_launcher_update", {{"info", info}});
    // The clock starts when the answer has been read, slightly after the host sent it, so the
    // lower bound below is 700 ms and not the full 800.
    const auto answered = Clock::now();
    EXPECT_EQ(answer, (Json{{"id", 1}, {"ok", nullptr}}));
    // The host ends on its own, with its input still open, about 800 ms after answering.
    EXPECT_EQ(f.host.wait_exit(std::chrono::seconds(20)), 0);
    EXPECT_GE(Clock::now() - answered, std::chrono::milliseconds(700));

    const fs::path record = f.tmp.path() / "Setup-1.2.exe.ran";
    // The installer outlives the host and writes its record in its own time, so this polls for up
    // to 5 s. It waits for content because the file may exist before anything is written to it.
    for (int i = 0; i < 500 && test::read_file(record).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(test::read_file(record).substr(0, 7), "ran in ");
    EXPECT_EQ(test::read_file(f.tmp.path() / "Setup-1.2.exe"), installer);
}

// A server trickling the installer a byte at a time holds the download for as long as it keeps the rate's
// minute; the page's cancel ends it at once, leaves no file and keeps the launcher running.
TEST(InstallLauncherUpdateThroughTheHost, TheCancelStopsATricklingInstallerDownload) {
    Fixture f;
    // At one byte every two seconds these 4096 bytes would take 8192 s, more than two hours, so
    // the download cannot finish during the test.
    const std::string installer = std::string(4096, 'i');
    test::Response trickle = test::Response::text(200, installer);
    trickle.trickle_bytes = 1;
    trickle.trickle_interval = std::chrono::milliseconds(2000);
    f.server.serve("/launcher/Setup-1.2.exe", trickle);
    Json info = {{"version", "1.2.0"},
                 {"installer_url", f.server.url("/launcher/Setup-1.2.exe")},
                 {"installer_sha256", upper_sha256(installer)},
                 {"released_at", "2026-03-01"}};

    // Sent without waiting, since the answer comes only once the cancel has ended the download.
    const int install = f.host.send("install_launcher_update", {{"info", info}});
    // Waits up to 30 s for the download to reach the server, so that the cancel meets a running
    // transfer and not one still to start.
    for (int i = 0; i < 1500 && f.server.request_count("/launcher/Setup-1.2.exe") == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(f.server.request_count("/launcher/Setup-1.2.exe"), 1U);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(f.host.wait_answer(f.host.send("cancel_launcher_update"))["ok"], nullptr);
    // Both commands are answered, each under its own id. The 20 s limit is well below the minute
    // the slow transfer would be given, so the cancel must be what ended it.
    Json failed = f.host.wait_answer(install, std::chrono::seconds(20))["error"];
    EXPECT_EQ(failed["code"], "CANCELLED") << failed.dump();
    EXPECT_TRUE(fs::is_empty(f.tmp.path()));

    // The launcher stays: it still answers, and a later installation is not cancelled by the old request.
    f.server.serve("/launcher/Setup-1.2.exe", test::Response::text(200, "not the installer"));
    // A digest can only be judged once the body has arrived, so this code shows that the second
    // download ran to its end.
    EXPECT_EQ(f.call("install_launcher_update", {{"info", info}})["error"]["code"], "HASH_MISMATCH");
    f.host.close_input();
    EXPECT_EQ(f.host.wait_exit(std::chrono::seconds(30)), 0);
}

// Two content servers: the first answers 503 for the descriptor and serves a damaged installer; the check
// and the installation move to the second, which has both, at the same path below it.
TEST(SelfUpdateThroughTheHost, TheDescriptorAndTheInstallerFailOverToTheSecondServer) {
    test::LoopbackServer first;
    test::LoopbackServer second;
    test::TempDir tmp;
    // Both addresses go into one argument, separated by a space, in the order in which they are
    // tried.
    test::HostProcess host({.args = {"--content-url", first.base_url() + " " + second.base_url()},
                            .env = {{"TMPDIR", tmp.path().string()}}});
    const auto call = [&](const std::string& cmd, const Json& args = Json::object()) {
        return host.wait_answer(host.send(cmd, args));
    };
    const std::string installer = test::read_file(test::test_program("fake_installer"));
    ASSERT_FALSE(installer.empty());
    const std::string setup_path = "/launcher-updates/" + std::string(OS_NAME) + "/Setup-1.2.exe";
    // The URL names the first server even though its copy is damaged. The host has to take the
    // path from it and ask the second server for the same path.
    const Json offered = {{"version", "1.2.0"},
                          {"installer_url", first.url(setup_path)},
                          {"installer_sha256", test::sha256_of(installer)},
                          {"released_at", "2026-03-01"},
                          {"notes", nullptr}};
    first.serve(DESCRIPTOR_PATH, test::Response::text(503, ""));
    first.serve(setup_path, test::Response::text(200, "a damaged copy"));
    second.serve(DESCRIPTOR_PATH, test::Response::text(200, offered.dump()));
    second.serve(setup_path, test::Response::text(200, installer));

    EXPECT_EQ(call("check_launcher_update")["ok"], offered);
    // The first server failed once and was not asked again before moving on.
    EXPECT_EQ(first.request_count(DESCRIPTOR_PATH), 1U);

    // Nothing published at either: no update.
    first.serve(DESCRIPTOR_PATH, test::Response::text(404, ""));
    second.serve(DESCRIPTOR_PATH, test::Response::text(404, ""));
    EXPECT_EQ(call("check_launcher_update")["ok"], nullptr);

    // The two checks above used ids 1 and 2, so this request is number 3.
    EXPECT_EQ(call("install_launcher_update", {{"info", offered}}), (Json{{"id", 3}, {"ok", nullptr}}));
    EXPECT_EQ(host.wait_exit(std::chrono::seconds(20)), 0);
    // The damaged copy was fetched once; a wrong digest leads to the next server and not to
    // another try at the same one.
    EXPECT_EQ(first.request_count(setup_path), 1U);
    EXPECT_EQ(test::read_file(tmp.path() / "Setup-1.2.exe"), installer);
}

TEST(SelfUpdateThroughTheHost, OversizedAndEndlessDocumentsAreRefusedInBoundedMemory) {
    Fixture f;
    test::Response huge = test::Response::text(200, std::string(1024 * 1024, ' '));
    // 200 repeats of 1 MiB make a body of 200 MiB, far above both the descriptor's limit and the
    // memory bound at the end.
    huge.repeat = 200;
    f.server.serve(DESCRIPTOR_PATH, huge);
    EXPECT_EQ(f.call("check_launcher_update")["error"]["message"],
              "Network error: latest.json is larger than 1 MiB");

    // The body is 1,000,007 bytes, just under 1 MiB (1,048,576), so it passes the size limit and
    // the nesting limit has to stop it. The prefix fills columns 1 to 7 and 64 brackets fill
    // columns 8 to 71, which is why the error is placed at column 72.
    f.server.serve(DESCRIPTOR_PATH, test::Response::text(200, "{\"pad\":" + std::string(1'000'000, '[')));
    EXPECT_EQ(f.call("check_launcher_update")["error"]["message"],
              "JSON parse error: nesting deeper than 64 levels at line 1, column 72");

    test::Response endless = test::Response::text(200, std::string(1024 * 1024, 'x'));
    // Without a declared length the host cannot refuse up front; it has to count the bytes as they
    // arrive and stop after 1 GiB.
    endless.no_length = true;
    endless.repeat = std::numeric_limits<std::uint64_t>::max();
    f.server.serve("/launcher/Setup-1.2.exe", endless);
    Json info = {{"version", "1.2.0"},
                 {"installer_url", f.server.url("/launcher/Setup-1.2.exe")},
                 {"installer_sha256", upper_sha256("")},
                 {"released_at", "2026-03-01"}};
    EXPECT_EQ(f.call("install_launcher_update", {{"info", info}})["error"]["message"],
              "Network error: the launcher installer is larger than 1 GiB");
    // The part already downloaded must be gone as well, under whatever name it was kept.
    EXPECT_TRUE(fs::is_empty(f.tmp.path()));

    // The peak covers the three refusals together. It is below the 200 MiB descriptor and the 1
    // GiB of installer data, so neither may be held in memory whole.
    EXPECT_LT(f.host.peak_memory(), 96U * 1024 * 1024);
}

}  // namespace
}  // namespace vaelora
