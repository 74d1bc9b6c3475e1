/*
 * Calls run_download_job inside the test process against a loopback server with prepared answers,
 * then checks the recorded events, the requests received, the files on disk and the saved state.
 * The call returns when the job has ended, so results are read after it, and anything that must
 * happen during a job, such as cancelling or filling the disk, runs on a second thread. Tests
 * prepare the server first, then call run, then closing, which checks the end of the event list
 * and the released running flag. Two further fixtures mount file systems of their own, so that
 * space runs out before, during or after the transfer.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "core/build_config.hpp"
#include "download/download_job.hpp"
#include "download/transfer_paths.hpp"
#include "storage/local_state.hpp"
#include "support/loopback_server.hpp"
#include "support/paths.hpp"
#include "support/recording_sink.hpp"
#include "test_content.hpp"

namespace vaelora {
namespace {

using namespace std::chrono_literals;
using namespace download_test;
using Clock = std::chrono::steady_clock;
using test::LoopbackServer;
using test::Response;

// Makes bytes that depend on the path and length alone, so a test can compute the expected content
// again instead of keeping it. The path's hash starts a generator that wraps at 32 bits, and a
// longer result begins with the shorter one. The hash need not be the same in another run of the
// program, so do not store the bytes.
std::string content_of(const std::string& path, std::size_t size = 2000) {
    std::string out(size, '\0');
    std::uint32_t x = static_cast<std::uint32_t>(std::hash<std::string>{}(path));
    for (auto& c : out) {
        x = x * 1664525U + 1013904223U;
        // Takes the top byte, because the low bits of such a generator repeat after short cycles.
        c = static_cast<char>(x >> 24);
    }
    return out;
}

using Event = test::RecordedEvent;

class DownloadJob : public ::testing::Test {
  protected:
    test::TempDir dir;
    LoopbackServer server;
    test::RecordingSink sink;
    SharedFlag cancel = std::make_shared<std::atomic<bool>>(false);
    // Starts out true because the job expects its flag to be claimed already and only clears it at
    // the end.
    SharedFlag running = std::make_shared<std::atomic<bool>>(true);

    std::filesystem::path data_dir() const { return dir.path() / "Game" / "data"; }
    std::filesystem::path state_file() const { return dir.path() / "state.json"; }

    // Path under which the job asks for a file, used both to prepare answers and to look up the
    // requests that came in.
    static std::string served(const std::string& path) {
        return "/" + std::string(OS_NAME) + "/data/" + path;
    }

    // An entry whose content the server sends with `response` (its body is filled in).
    FileEntry entry(const std::string& path, std::vector<Response> script = {Response{}}) {
        std::string content = content_of(path);
        for (auto& r : script) {
            // Only an empty body with status 200 is filled. An error text stays as it is, and so
            // does a deliberately wrong body such as "corrupt".
            if (r.body.empty() && r.status == 200) {
                r.body = content;
            }
        }
        server.script(served(path), std::move(script));
        return FileEntry{path, content.size(), sha256_of(content)};
    }

    // Runs one job to its end in the calling thread. The version is fixed at "2.0", so tests save
    // "1.0" beforehand and see from the state file whether the job recorded its own. The client
    // factory is a parameter so that a test can let it fail.
    void run(
        std::vector<FileEntry> files, std::vector<std::string> manifest_paths = {},
        const ClientFactory& factory = [] { return build_download_client(std::nullopt); }) {
        DownloadJobContext context{sink,         cancel,
                                   running,      TransferSite{server.base_url(), data_dir()},
                                   state_file(), std::make_shared<RateLimit>()};
        run_download_job(context, DownloadRequest{std::move(files), std::move(manifest_paths), "2.0"},
                         factory);
    }

    // The closing event, after checking that it is the last event and follows the last progress report.
    Event closing() {
        auto events = sink.events();
        EXPECT_GE(events.size(), 2U);
        EXPECT_EQ(events[events.size() - 2].name, "download-progress");
        // Checked here so that a test calling closing also shows that the flag was released,
        // whichever way its job ended.
        EXPECT_FALSE(running->load());
        return events.back();
    }
};

TEST_F(DownloadJob, AnEmptyJobCleansUpSavesTheVersionAndCompletes) {
    test::TempDir& d = dir;
    d.write("Game/data/keep.bin", "k");
    d.write("Game/data/old.bin", "stale");
    // The entry in the files map has nothing to do with this job; it is there to show that saving
    // the version keeps it.
    ASSERT_TRUE(save_state(state_file(), LocalState{"1.0", "2020-01-01T00:00:00+00:00", {{"a", "b"}}}));

    // keep.bin is named in the manifest and old.bin is not, so the clean-up may remove only the
    // second.
    run({}, {"keep.bin"});

    Event last = closing();
    EXPECT_EQ(last.name, "download-complete");
    EXPECT_EQ(last.payload, Json(nullptr));
    auto progress = sink.named("download-progress");
    ASSERT_EQ(progress.size(), 1U);
    // Compared as text, so the order of the keys and the form of the numbers, 0 and not 0.0, count
    // as well.
    EXPECT_EQ(
        progress[0].dump(),
        R"({"total_bytes":0,"completed_bytes":0,"files_done":0,"files_total":0,"current_file":"","speed_bps":0})");
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "keep.bin"));
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "old.bin"));
    LocalState state = load_state(state_file());
    EXPECT_EQ(state.version, "2.0");
    ASSERT_TRUE(state.installed_at);
    EXPECT_TRUE(state.installed_at->ends_with("+00:00"));
    EXPECT_EQ(state.files, (std::map<std::string, std::string>{{"a", "b"}}));
}

TEST_F(DownloadJob, FailuresAreRetriedOnceAndTheFirstRemainingOneIsReported) {
    // Seven bytes, which is why the first request for b.bin asks for "bytes=7-".
    dir.write("Game/data/b.dl.tmp", "partial");
    // Covers four courses: a.bin recovers in the retry, b.bin keeps failing with 404, c.bin
    // arrives with the wrong content and d.bin works at once. b.bin stands before c.bin in the
    // list, so it is the one named.
    std::vector<FileEntry> files = {
        entry("a.bin", {Response::text(500, "busy"), Response{}}),  // fails once, then succeeds
        entry("b.bin", {Response::text(404, "gone")}),
        entry("c.bin", {whole("corrupt")}),
        entry("d.bin"),
    };
    ASSERT_TRUE(save_state(state_file(), LocalState{"1.0", std::nullopt, {}}));

    run(files, {"a.bin", "b.bin", "c.bin", "d.bin"});

    Event last = closing();
    ASSERT_EQ(last.name, "download-error");
    EXPECT_EQ(last.payload["code"], "DOWNLOAD_FAILURES");
    // Counts files still failing after the retry, not attempts: a.bin failed once and is not among
    // them.
    EXPECT_EQ(last.payload["data"]["count"], 2);
    EXPECT_EQ(last.payload["data"]["first"], "b.bin: HTTP 404 for " + server.url(served("b.bin")));
    // The retry starts from zero: the partial file was resumed once, then deleted before the retry.
    ASSERT_EQ(server.request_count(served("b.bin")), 2U);
    EXPECT_EQ(server.requests(served("b.bin"))[0].header("range"), "bytes=7-");
    EXPECT_EQ(server.requests(served("b.bin"))[1].header("range"), std::nullopt);

    auto completed = sink.named("file-completed");
    ASSERT_EQ(completed.size(), 2U);
    std::set<std::string> paths;
    for (std::size_t i = 0; i < completed.size(); ++i) {
        // The number rises with each event, 1 and then 2, but which file finishes first is open,
        // so the paths are collected in a set.
        EXPECT_EQ(completed[i]["files_done"], i + 1);
        EXPECT_EQ(completed[i]["files_total"], 4);
        paths.insert(completed[i]["path"].get<std::string>());
    }
    EXPECT_EQ(paths, (std::set<std::string>{"a.bin", "d.bin"}));
    EXPECT_EQ(sink.named("download-progress").back()["files_done"], 2);
    EXPECT_EQ(test::read_file(data_dir() / "a.bin"), content_of("a.bin"));
    // A failed job leaves the recorded version alone.
    EXPECT_EQ(load_state(state_file()).version, "1.0");
}

TEST_F(DownloadJob, TwelveFilesTransferAtOnceAtMost) {
    std::vector<FileEntry> files;
    std::vector<std::string> paths;
    for (int i = 0; i < 30; ++i) {
        std::string path = "set/f" + std::to_string(i) + ".bin";
        // The delay keeps transfers overlapping. Without it such small files could finish so
        // quickly that a few connections would serve them all and the limit would go untested.
        files.push_back(entry(path, {delayed(300ms)}));
        paths.push_back(path);
    }
    run(files, paths);

    EXPECT_EQ(closing().name, "download-complete");
    // Each transfer in flight holds its own connection and finished ones are reused, so the number of
    // connections is the largest number of transfers that were in flight together.
    EXPECT_LE(server.connection_count(), 12U);
    // Half the limit is enough here, so a slow start of some transfers does not fail the test.
    EXPECT_GE(server.connection_count(), 6U);  // and they do run side by side
    EXPECT_EQ(sink.count("file-completed"), 30U);
    Json final_report = sink.named("download-progress").back();
    EXPECT_EQ(final_report["files_done"], 30);
    EXPECT_EQ(final_report["files_total"], 30);
    EXPECT_EQ(final_report["completed_bytes"], 30 * 2000);
    EXPECT_EQ(final_report["total_bytes"], 30 * 2000);
}

TEST_F(DownloadJob, EntriesSharingATemporaryFileNeverTransferTogether) {
    // The first two paths differ only in their extension, so both use m/a.dl.tmp, and writing at
    // the same time would mix their bytes. m/other.bin has a temporary file of its own.
    std::vector<FileEntry> files = {
        entry("m/a.pak", {delayed(300ms)}),
        entry("m/a.bin", {delayed(300ms)}),
        entry("m/other.bin", {delayed(300ms)}),
    };
    files.push_back(files[0]);  // the same path listed twice
    run(files, {"m/a.pak", "m/a.bin", "m/other.bin"});

    EXPECT_EQ(closing().name, "download-complete");
    std::vector<Clock::time_point> starts;
    for (const auto& r : server.requests()) {
        // The unrelated file may run beside the others, so its start says nothing about their
        // order.
        if (r.target != served("m/other.bin")) {
            starts.push_back(r.received_at);
        }
    }
    // a.pak twice and a.bin once: the repeated entry is transferred again, not dropped, and has to
    // wait its turn too.
    ASSERT_EQ(starts.size(), 3U);
    std::sort(starts.begin(), starts.end());
    // Each one starts only after the previous one's answer (300 ms late) has arrived.
    EXPECT_GE(starts[1] - starts[0], 300ms);
    EXPECT_GE(starts[2] - starts[1], 300ms);
    EXPECT_EQ(test::read_file(data_dir() / "m/a.bin"), content_of("m/a.bin"));
    EXPECT_EQ(test::read_file(data_dir() / "m/a.pak"), content_of("m/a.pak"));
}

TEST_F(DownloadJob, CancellingStopsRunningAndWaitingTransfersAlike) {
    std::vector<FileEntry> files;
    for (int i = 0; i < 20; ++i) {
        // The empty body is filled with 2000 bytes, sent 100 at a time every 50 ms. A transfer
        // thus takes about a second, and the cancellation 150 ms after the twelfth request meets
        // it half way.
        files.push_back(entry("c" + std::to_string(i) + ".bin", {trickled("", 100, 50ms)}));
    }
    ASSERT_TRUE(save_state(state_file(), LocalState{"1.0", std::nullopt, {}}));
    std::jthread canceller([this] {
        // Twelve transfers under way (and the first pieces in), eight waiting for a place.
        while (server.requests().size() < 12) {
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(150ms);
        cancel->store(true);
    });
    run(files);
    canceller.join();

    Event last = closing();
    ASSERT_EQ(last.name, "download-error");
    // The eight files that never got a place count as failed as well, and the one named is the
    // first in the list.
    EXPECT_EQ(last.payload["data"]["count"], 20);
    EXPECT_EQ(last.payload["data"]["first"], "c0.bin: cancelled");
    // Only the first twelve ever reached the server; the waiting ones and the retry pass made no request.
    EXPECT_EQ(server.requests().size(), 12U);
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "c0.dl.tmp"));
    // c15.bin was still waiting, so no temporary file was created for it, while c0.bin keeps the
    // part it had received.
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "c15.dl.tmp"));
    EXPECT_EQ(load_state(state_file()).version, "1.0");
}

TEST_F(DownloadJob, ACancellationBeforeTheJobFailsEveryFileWithoutARequest) {
    // Set before the job starts, so no transfer may get as far as the server. The flag is the
    // job's only sign of it, and the job must not clear it.
    cancel->store(true);
    run({entry("x.bin"), entry("y.bin")});
    Event last = closing();
    EXPECT_EQ(last.payload["data"]["count"], 2);
    EXPECT_EQ(last.payload["data"]["first"], "x.bin: cancelled");
    EXPECT_EQ(server.requests().size(), 0U);
    // The single report is the closing one, which even a job without any transfer has to send.
    EXPECT_EQ(sink.count("download-progress"), 1U);
}

TEST_F(DownloadJob, AJobWithoutAClientStillClosesAndReleasesTheFlag) {
    // The factory fails, so there is no client to send anything with. Both files are still
    // counted, with the factory's error as the reason, and the job closes like other failed ones.
    run({entry("x.bin"), entry("y.bin")}, {}, [] {
        return std::expected<net::HttpClient, LauncherError>(
            std::unexpected(LauncherError::network_other("no TLS")));
    });
    Event last = closing();
    EXPECT_EQ(last.name, "download-error");
    EXPECT_EQ(last.payload["data"]["count"], 2);
    EXPECT_EQ(last.payload["data"]["first"], "x.bin: Network error: no TLS");
    EXPECT_EQ(server.requests().size(), 0U);
}

TEST_F(DownloadJob, APipeAtATemporaryNameNeitherHoldsTheJobNorTheNextOne) {
    std::filesystem::create_directories(data_dir());
    // Opening a pipe normally waits for someone at the other end, so a job that simply opened this
    // name could hang for good.
    ASSERT_EQ(::mkfifo((data_dir() / "p.dl.tmp").c_str(), 0600), 0);
    for (int job = 0; job < 2; ++job) {
        SCOPED_TRACE(job);
        // The previous job cleared the flag, so it is claimed again; otherwise closing would find
        // it clear whatever the second job did.
        running->store(true);
        run({entry("p.bin")});
        // The sink still holds the first job's events in the second round; closing looks at the
        // last two, which belong to the latest job.
        EXPECT_EQ(closing().name, "download-complete");
        EXPECT_EQ(test::read_file(data_dir() / "p.bin"), content_of("p.bin"));
    }
}

// The install folder on a file system of its own, 8 MiB large, so that the disk really fills. Needs the
// right to mount (the tests run as root); skipped otherwise.
class DownloadJobOnASmallDisk : public DownloadJob {
  protected:
    void SetUp() override {
        game = dir.path() / "Game";
        std::filesystem::create_directories(game);
        if (::mount("tmpfs", game.c_str(), "tmpfs", 0, "size=8m") != 0) {
            GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
        }
        // Set only after the mount worked, because TearDown also runs after a skipped SetUp and
        // must not unmount what was never mounted.
        mounted = true;
        // Has to come after the mount, which would otherwise hide the folder beneath it.
        std::filesystem::create_directories(data_dir());
        // The state file lies beside Game, not on the small disk, so an unchanged version means
        // that the job did not record one, not that there was no room to write it.
        ASSERT_TRUE(save_state(state_file(), LocalState{"1.0", std::nullopt, {}}));
    }
    void TearDown() override {
        // Runs before the temporary folder is removed. Detaching takes the mount out of the tree
        // at once, even if something still has a file open on it.
        if (mounted) {
            ::umount2(game.c_str(), MNT_DETACH);
        }
    }

    std::filesystem::path game;
    bool mounted = false;
};

TEST_F(DownloadJobOnASmallDisk, AJobThatCannotFitIsRefusedBeforeAnyFileIsTouched) {
    const std::string partial = content_of("big1.bin", 2'000'000);
    dir.write("Game/data/big1.dl.tmp", partial);
    // The hashes belong to no real content; the job must stop before they could matter.
    const std::vector<FileEntry> files = {{"big1.bin", 6'000'000, sha256_of("a")},
                                          {"sub/big2.bin", 6'000'000, sha256_of("b")}};
    run(files);

    // Closed as every failed job is: a last progress report, then DOWNLOAD_FAILURES naming the reason.
    Event last = closing();
    ASSERT_EQ(last.name, "download-error");
    EXPECT_EQ(last.payload["code"], "DOWNLOAD_FAILURES");
    EXPECT_EQ(last.payload["data"]["count"], 2);
    // The partial file's bytes need no room again.
    const std::string first = last.payload["data"]["first"].get<std::string>();
    EXPECT_TRUE(
        std::regex_match(first, std::regex(R"(Not enough disk space: 10\.00 MB needed, 6\.\d\d MB free)")))
        << first;
    EXPECT_EQ(sink.named("download-progress").size(), 1U);
    EXPECT_EQ(server.requests().size(), 0U);
    EXPECT_EQ(test::read_file(data_dir() / "big1.dl.tmp"), partial);
    // Even the subfolder must not exist, since the refusal comes before anything is prepared on
    // disk.
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "sub"));
    EXPECT_EQ(load_state(state_file()).version, "1.0");
}

TEST_F(DownloadJobOnASmallDisk, ADiskFillingDuringTheJobEndsItAndKeepsThePartialFile) {
    const std::string content = content_of("slow.bin", 3'000'000);
    // 3,000,000 bytes in pieces of 64 KiB every 20 ms take about 0.9 s. The file fits when the job
    // begins, so the check made before the transfer lets it pass.
    server.serve(served("slow.bin"), trickled(content, 64 * 1024, 20ms));
    const FileEntry file{"slow.bin", content.size(), sha256_of(content)};
    std::jthread filler([this] {
        // Another program takes the rest of the disk once the transfer is under way.
        const auto give_up = Clock::now() + 20s;
        std::error_code ec;
        // A missing file gives the largest value, which looks big enough, so the error code has to
        // keep the loop waiting. 512 KiB are eight pieces, reached after roughly 160 ms.
        while ((std::filesystem::file_size(data_dir() / "slow.dl.tmp", ec) < 512 * 1024 || ec) &&
               Clock::now() < give_up) {
            std::this_thread::sleep_for(5ms);
        }
        std::ofstream out(game / "filler", std::ios::binary);
        const std::string block(64 * 1024, 'f');
        // Writes until the stream reports an error, which it does when the disk has no room left.
        while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    });
    run({file});
    filler.join();

    Event last = closing();
    ASSERT_EQ(last.name, "download-error");
    EXPECT_EQ(last.payload["code"], "DOWNLOAD_FAILURES");
    EXPECT_EQ(last.payload["data"]["count"], 1);
    EXPECT_TRUE(last.payload["data"]["first"].get<std::string>().starts_with("Not enough disk space: "))
        << last.payload.dump();
    // The filler began only once this much had been written, so less would mean that the partial
    // file was cut or started again.
    EXPECT_GE(std::filesystem::file_size(data_dir() / "slow.dl.tmp"), 512U * 1024U);
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "slow.bin"));
    EXPECT_EQ(load_state(state_file()).version, "1.0");
    // Only the one request: no retry deleted the partial file to start again.
    EXPECT_EQ(server.requests().size(), 1U);
}

// The install folder on a disk that accepts writes into its cache but cannot store them (a thin disk whose
// backing store is full: an ext4 image of 64 MiB on a 4 MiB memory file system), so that only the flush
// fails (the journal is committed only by the flush, so nothing fails before it). Needs loop devices and the
// right to mount; skipped otherwise.
class DownloadJobOnAThinDisk : public DownloadJob {
  protected:
    // Builds the disk in layers: a 4 MiB memory file system, an image file on it, a loop device
    // for the image and an ext4 mount on top. A step that cannot be done skips the test, and the
    // flags and the device name record how far it got.
    void SetUp() override {
        backing = dir.path() / "backing";
        game = dir.path() / "Game";
        std::filesystem::create_directories(backing);
        std::filesystem::create_directories(game);
        if (::mount("tmpfs", backing.c_str(), "tmpfs", 0, "size=4m") != 0) {
            GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
        }
        backing_mounted = true;
        const std::string image = (backing / "disk.img").string();
        // truncate makes the 64 MiB image sparse, so it takes up almost none of the 4 MiB until
        // blocks are really written to it.
        if (std::system(
                ("truncate -s 64M " + image + " && mkfs.ext4 -q -F " + image + " >/dev/null 2>&1").c_str()) !=
            0) {
            GTEST_SKIP() << "cannot make an ext4 image here";
        }
        if (FILE* out = ::popen(("losetup -f --show " + image + " 2>/dev/null").c_str(), "r")) {
            char line[128] = {};
            if (std::fgets(line, sizeof line, out) != nullptr) {
                device = std::string(line);
                // losetup prints the device name with a line end, for example "/dev/loop0" and a
                // newline, which must not get into the mount call or the later command.
                while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) {
                    device.pop_back();
                }
            }
            ::pclose(out);
        }
        // An empty name means that no device was attached, and the mount is then not tried. The
        // commit option spaces the journal commits 300 s apart, far longer than the test runs.
        if (device.empty() || ::mount(device.c_str(), game.c_str(), "ext4", 0, "commit=300") != 0) {
            GTEST_SKIP() << "cannot attach and mount a loop device here";
        }
        game_mounted = true;
        std::filesystem::create_directories(data_dir());
        ASSERT_TRUE(save_state(state_file(), LocalState{"1.0", std::nullopt, {}}));
    }
    // Undoes the layers from the top down, as each one is in use by the one above it. Each step
    // has its own condition because SetUp may have stopped between any two of them.
    void TearDown() override {
        if (game_mounted) {
            ::umount2(game.c_str(), MNT_DETACH);
        }
        if (!device.empty()) {
            (void)std::system(("losetup -d " + device).c_str());
        }
        if (backing_mounted) {
            ::umount2(backing.c_str(), MNT_DETACH);
        }
    }

    std::filesystem::path backing;
    std::filesystem::path game;
    // Stays empty until a loop device is attached; TearDown detaches it only if there is a name.
    std::string device;
    bool backing_mounted = false;
    bool game_mounted = false;
};

TEST_F(DownloadJobOnAThinDisk, AFailedFlushClosesTheJobWithoutRecordingTheVersion) {
    // 12,000,000 bytes fit easily into the 64 MiB that ext4 reports, so the space check passes and
    // the transfer itself succeeds. They cannot fit into the 4 MiB underneath, which shows when
    // the data is flushed.
    const std::string content = content_of("big.bin", 12'000'000);
    server.serve(served("big.bin"), whole(content));
    run({FileEntry{"big.bin", content.size(), sha256_of(content)}}, {"big.bin"});

    Event last = closing();
    ASSERT_EQ(last.name, "download-error");
    EXPECT_EQ(last.payload["code"], "DOWNLOAD_FAILURES");
    EXPECT_EQ(last.payload["data"]["count"], 1);
    EXPECT_NE(last.payload["data"]["first"].get<std::string>().find("cannot flush"), std::string::npos)
        << last.payload.dump();
    // The content arrived whole, yet the version must stay at 1.0: recording it would claim an
    // update whose bytes never reached the disk.
    EXPECT_EQ(load_state(state_file()).version, "1.0");
}

}  // namespace
}  // namespace vaelora
