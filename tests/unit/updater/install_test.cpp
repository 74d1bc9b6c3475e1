/*
 * Tests the last two steps of a launcher update: fetching the installer into a folder and starting
 * it. The download tests serve bodies from a local server, build an offer with a URL and a
 * SHA-256, and check both the returned value and what is left on disk. The rule running through
 * them is that a file remains only after its digest has matched; a failed or cancelled download
 * leaves none. The start test runs a small helper program that leaves a record of having run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "core/sha256.hpp"
#include "support/content.hpp"
#include "support/loopback_server.hpp"
#include "support/paths.hpp"
#include "updater/install.hpp"

namespace vaelora {
namespace {

namespace fs = std::filesystem;
using test::sha256_of;

// Uses the updater's own option set for installers, so its limits, such as the minimum rate, apply
// in these tests.
net::HttpClient installer_client() {
    return net::HttpClient::build(installer_client_options(std::nullopt)).value();
}

std::string upper(std::string text) {
    for (char& c : text) {
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char may hold.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The tests vary the URL and digest; the other fields are filler for the record.
LauncherUpdate offer(const std::string& url, const std::string& sha256) {
    return LauncherUpdate{"1.2.0", url, sha256, "2026-03-01", std::nullopt};
}

// Installer bytes large enough to arrive in many pieces.
std::string installer_bytes() {
    std::string bytes;
    // The numbered lines make every block different, so a lost, repeated or swapped piece would
    // change the digest. The loop stops at the first block that reaches 307,200 bytes.
    for (int i = 0; bytes.size() < 300 * 1024; ++i) {
        bytes += "installer block " + std::to_string(i) + "\n";
    }
    return bytes;
}

TEST(DownloadInstaller, SavesUnderTheUrlsNameReplacingAnEarlierFileWhenTheDigestMatchesInAnyCase) {
    test::LoopbackServer server;
    test::TempDir tmp;
    const std::string bytes = installer_bytes();
    server.serve("/launcher/Setup-1.2.exe", test::Response::text(200, bytes));
    tmp.write("Setup-1.2.exe", "an older installer");
    // A link planted under the name must be replaced, never written through.
    const fs::path victim = tmp.write("victim", "keep me");
    tmp.write("other/x", "");
    fs::create_symlink(victim, tmp.path() / "other" / "Setup-1.2.exe");

    // The first folder holds an ordinary file under the installer's name, the second a symbolic
    // link to victim. In both, the result must be a regular file with the new bytes.
    for (const fs::path& folder : {tmp.path(), tmp.path() / "other"}) {
        auto saved =
            download_installer(installer_client(),
                               offer(server.url("/launcher/Setup-1.2.exe"), upper(sha256_of(bytes))), folder);
        ASSERT_TRUE(saved) << saved.error().message();
        EXPECT_EQ(*saved, folder / "Setup-1.2.exe");
        EXPECT_FALSE(fs::is_symlink(*saved));
        EXPECT_EQ(test::read_file(*saved), bytes);
    }
    EXPECT_EQ(test::read_file(victim), "keep me");
}

TEST(DownloadInstaller, AnUnusableNameBecomesTheFallbackInsideTheFolder) {
    test::LoopbackServer server;
    test::TempDir tmp;
    // The download folder sits one level down, so a name that climbed out of it would show up
    // beside it in tmp.
    const fs::path folder = tmp.path() / "tmp";
    fs::create_directories(folder);
    server.serve("/", test::Response::text(200, "setup"));
    server.serve("/dir/", test::Response::text(200, "setup"));
    // The first path ends in a slash and gives no file name; the second would name the parent
    // folder.
    for (const std::string path : {"/dir/", "/.."}) {
        SCOPED_TRACE(path);
        auto saved = download_installer(installer_client(),
                                        offer(server.base_url() + path, sha256_of("setup")), folder);
        ASSERT_TRUE(saved) << saved.error().message();
        EXPECT_EQ(*saved, folder / "launcher-setup.exe");
        EXPECT_EQ(test::read_file(*saved), "setup");
    }
    // Nothing landed beside the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(DownloadInstaller, AMismatchDeletesTheFileAndNamesBothDigests) {
    test::LoopbackServer server;
    test::TempDir tmp;
    const std::string bytes = installer_bytes();
    server.serve("/Setup.exe", test::Response::text(200, bytes));
    // A SHA-256 digest has 64 hex digits, so this one is well formed and fails by its value, not
    // its shape.
    const std::string wrong(64, 'A');
    auto saved = download_installer(installer_client(), offer(server.url("/Setup.exe"), wrong), tmp.path());
    ASSERT_FALSE(saved);
    // The offered digest is reported in lower case although it was given in capitals, so both
    // digests in the message can be compared directly.
    EXPECT_EQ(saved.error(), LauncherError::hash_mismatch((tmp.path() / "Setup.exe").string(),
                                                          std::string(64, 'a'), sha256_of(bytes)));
    EXPECT_FALSE(fs::exists(tmp.path() / "Setup.exe"));
}

TEST(DownloadInstaller, RequestAndFileFailuresAreReported) {
    test::LoopbackServer server;
    test::TempDir tmp;
    server.serve("/Setup.exe", test::Response::text(200, "setup"));

    // A refused request creates no file and names the installer's URL.
    auto refused =
        download_installer(installer_client(), offer(server.url("/gone.exe"), sha256_of("")), tmp.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), LauncherError::network_status(404, server.url("/gone.exe")));
    EXPECT_FALSE(fs::exists(tmp.path() / "gone.exe"));

    auto no_folder = download_installer(
        installer_client(), offer(server.url("/Setup.exe"), sha256_of("setup")), tmp.path() / "missing");
    // The download does not create a missing folder; it reports the failure to open the file.
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().kind(), ErrorKind::io);

    // A NUL would cut the name short at the system call and write another file than the one checked.
    auto nul = download_installer(installer_client(),
                                  offer(server.url("/Setup.exe") + std::string("\0.txt", 5), ""), tmp.path());
    // The length 5 given to std::string above is what keeps the NUL and the text after it; without
    // a length the string would end before the NUL.
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind(), ErrorKind::io);
    // Setup.exe is the name that would be left if the path were cut at the NUL.
    EXPECT_FALSE(fs::exists(tmp.path() / "Setup.exe"));

    // A body cut short is a network failure, and the part received is removed.
    test::Response cut = test::Response::text(200, installer_bytes());
    // The connection ends after 1000 bytes of a body of over 300 KiB. The expected error is a
    // network one, so the broken transfer is reported rather than a digest mismatch.
    cut.drop_after = 1000;
    server.serve("/cut.exe", cut);
    auto dropped =
        download_installer(installer_client(), offer(server.url("/cut.exe"), sha256_of("")), tmp.path());
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), ErrorKind::network_other) << dropped.error().message();
    EXPECT_FALSE(fs::exists(tmp.path() / "cut.exe"));
}

TEST(DownloadInstaller, AnEndlessInstallerStopsAtItsLimitAndLeavesNoFile) {
    test::LoopbackServer server;
    test::TempDir tmp;
    test::Response endless = test::Response::text(200, std::string(1024 * 1024, 'x'));
    // With no length announced, the client cannot refuse the body up front and has to count what
    // arrives. At 1 MiB a repeat, the 1 GiB limit is reached after 1024 repeats.
    endless.no_length = true;
    endless.repeat = std::numeric_limits<std::uint64_t>::max();
    server.serve("/Setup.exe", endless);

    auto result =
        download_installer(installer_client(), offer(server.url("/Setup.exe"), sha256_of("")), tmp.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), LauncherError::network_other("the launcher installer is larger than 1 GiB"));
    // Looks at the whole folder, so a partial file under another name would be caught too.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A server that sends a byte now and then is never silent for the read time-out; only the minimum rate
// ends it, as a time-out (its window shortened here from INSTALLER_MINIMUM_RATE_WINDOW to two seconds).
// A slow server above the rate still delivers over several windows, and a cancel stops a trickle at once.
TEST(DownloadInstaller, ATrickleFailsAsATimeOutASlowServerDeliversAndACancelStops) {
    test::LoopbackServer server;
    test::TempDir tmp;
    const std::string bytes = installer_bytes().substr(0, 12 * 1024);
    test::Response trickle = test::Response::text(200, bytes);
    // One byte every 1.5 seconds gives at most two bytes in a two-second window, where 1024 bytes
    // per second asks for 2048.
    trickle.trickle_bytes = 1;
    trickle.trickle_interval = std::chrono::milliseconds(1500);
    server.serve("/trickle.exe", trickle);
    test::Response slow = test::Response::text(200, bytes);
    // Twelve pieces of 1024 bytes at 400 ms each. A two-second window sees about five of them,
    // some 5 KiB, well above the 2 KiB it needs.
    slow.trickle_bytes = 1024;
    slow.trickle_interval = std::chrono::milliseconds(400);  // 2.5 KiB/s for about five seconds
    server.serve("/slow.exe", slow);

    net::ClientOptions options = installer_client_options(std::nullopt);
    ASSERT_TRUE(options.minimum_rate.has_value());
    EXPECT_EQ(options.minimum_rate->bytes_per_second, 1024U);
    // Changes this copy of the options only; installer_client() further down builds a new set with
    // the default window.
    options.minimum_rate->window = std::chrono::seconds(2);
    const net::HttpClient client = net::HttpClient::build(options).value();

    auto trickled =
        download_installer(client, offer(server.url("/trickle.exe"), sha256_of(bytes)), tmp.path());
    ASSERT_FALSE(trickled);
    EXPECT_EQ(trickled.error(), LauncherError::network_timeout());
    EXPECT_TRUE(fs::is_empty(tmp.path()));

    auto delivered = download_installer(client, offer(server.url("/slow.exe"), sha256_of(bytes)), tmp.path());
    ASSERT_TRUE(delivered) << delivered.error().message();
    EXPECT_EQ(test::read_file(*delivered), bytes);
    // Removed so that the empty-folder check after the cancelled download still means something.
    fs::remove(*delivered);

    // The default window is a minute, so only the cancel can end this download within the test.
    std::atomic<bool> cancel = false;
    // Waits for the second request to the trickle path, because the first was the timed-out
    // download above. The wait is capped at 1500 rounds of 20 ms, or 30 seconds. Declared after
    // server and cancel, the thread is joined before either is destroyed.
    std::jthread canceller([&] {
        for (int i = 0; i < 1500 && server.request_count("/trickle.exe") < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Gives the transfer time to get under way, so the flag interrupts a running download and
        // not one about to start.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        cancel = true;
    });
    auto cancelled = download_installer(
        installer_client(), offer(server.url("/trickle.exe"), sha256_of(bytes)), tmp.path(), &cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), LauncherError::cancelled());
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(StartInstaller, StartsTheDownloadedFileWithItsExecuteBitInOurFolder) {
    test::TempDir tmp;
    const fs::path installer = tmp.path() / "Setup.exe";
    fs::copy_file(test::test_program("fake_installer"), installer);
    // Takes away the execute bit that came with the copy, as a downloaded file would have none;
    // start_installer must add it before it can run the file.
    fs::permissions(installer, fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_TRUE(start_installer(installer));
    const fs::path record = installer.string() + ".ran";
    // Starting does not wait for the program to finish, so the test polls for its record, for at
    // most 6000 rounds of 10 ms, or one minute. A file not yet there reads as empty here.
    for (int i = 0; i < 6000 && test::read_file(record).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The record names the folder the helper ran in, which must be the test's own current folder
    // and not the installer's.
    EXPECT_EQ(test::read_file(record), "ran in " + fs::current_path().string() + "\n");

    // These bytes are no runnable program, and the failure must come back from the call itself,
    // not be lost in a child process.
    auto not_a_program = start_installer(tmp.write("broken.exe", "MZ not really"));
    ASSERT_FALSE(not_a_program);
    EXPECT_EQ(not_a_program.error().kind(), ErrorKind::io);
}

}  // namespace
}  // namespace vaelora
