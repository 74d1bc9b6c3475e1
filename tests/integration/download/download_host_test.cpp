/*
 * Runs the host as a process of its own against an nginx that serves a published release, and
 * judges updates from outside: by the host's answers and events, the files left in the install
 * folder and the server's access log. A test publishes a release, starts nginx on the content
 * root, starts a host pointed at its URL and then sends it commands. The fixture keeps the
 * published files, and both the request builder and the final content check work from that list.
 * Answers and events share one output stream, so a wait for one can read past the other. Transfer
 * speed is worked out from progress reports stamped as the test receives them.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "core/build_config.hpp"
#include "download/transfer_paths.hpp"
#include "support/host_process.hpp"
#include "support/nginx.hpp"
#include "support/paths.hpp"
#include "test_content.hpp"

namespace vaelora {
namespace {

using namespace std::chrono_literals;
using namespace download_test;
using Clock = std::chrono::steady_clock;

// The first event of a name in the host's output. An event may come before the answer to the command that
// caused it, and waiting for that answer reads past it: look among the events already read first.
Json first_event(HostProcess& host, const std::string& name) {
    auto seen = host.events_named(name);
    // The oldest match wins, so a second wait for the same name on one host would return the first
    // event again. The tests here wait for a name once per host.
    return seen.empty() ? host.wait_event(name) : seen.front();
}

// A release published below a content root, served by nginx, and an install folder for the host.
class HostDownload : public ::testing::Test {
  protected:
    TempDir content;
    TempDir install;
    // Path and bytes of each file in the latest published release; empty until publish has run.
    std::vector<std::pair<std::string, std::string>> files;

    // A skip in SetUp keeps the test body from running, so the tests can start nginx without
    // asking again.
    void SetUp() override {
        if (!Nginx::available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
    }

    void publish(const std::string& version, std::vector<std::pair<std::string, std::string>> release) {
        // The list is moved into the fixture first, so the next line must pass files; release is
        // empty-handed by then.
        files = std::move(release);
        publish_release(content, version, files);
    }

    // Builds start_download arguments straight from the published files, without a check_updates
    // before it. It lists files that are already in place too, and the manifest names the same
    // paths, so cleaning up has no published file to remove.
    Json request_for_all(const std::string& version) const {
        Json list = Json::array();
        Json paths = Json::array();
        for (const auto& [path, bytes] : files) {
            list.push_back({{"path", path}, {"size", bytes.size()}, {"sha256", sha256_of(bytes)}});
            paths.push_back(path);
        }
        return {{"files", list}, {"manifestPaths", paths}, {"version", version}};
    }

    // Hosts made in one test share the install folder, so a second host finds the partial files
    // and settings the first one left. An empty ca leaves the option out, which is what the plain
    // http tests want.
    std::unique_ptr<HostProcess> host(const std::string& base_url, const std::filesystem::path& ca = {}) {
        auto options = HostProcess::Options::installing_into(install.path(), {"--content-url", base_url});
        if (!ca.empty()) {
            options.args.insert(options.args.end(), {"--ca-file", ca.string()});
        }
        return std::make_unique<HostProcess>(options);
    }

    [[nodiscard]] std::filesystem::path data() const { return install.path() / "Game" / "data"; }

    // Twelve files of `size` bytes, f01.bin to f12.bin.
    void publish_twelve(const std::string& version, std::size_t size) {
        std::vector<std::pair<std::string, std::string>> release;
        for (int i = 1; i <= 12; ++i) {
            // Pads to two digits and gives each file its own second argument: i = 3 makes f03.bin
            // with 103, i = 12 makes f12.bin with 112.
            release.emplace_back((i < 10 ? "f0" : "f") + std::to_string(i) + ".bin",
                                 pattern(size, static_cast<std::uint32_t>(100 + i)));
        }
        publish(version, std::move(release));
    }

    // Compares digests instead of contents, so a mismatch prints two short strings and not
    // megabytes of bytes. A leftover temporary file fails the check as well, even when the content
    // is right.
    void expect_all_in_place() const {
        for (const auto& [path, bytes] : files) {
            EXPECT_EQ(sha256_of(test::read_file(data() / path)), sha256_of(bytes)) << path;
            EXPECT_FALSE(std::filesystem::exists(temporary_path(data() / path))) << path;
        }
    }
};

// One "download-progress" report as the test received it: the job's byte count and when it came.
struct Sample {
    // Taken when the test has read the line, not a time sent by the host, so delays in reading end
    // up in the measured rate.
    Clock::time_point at;
    std::uint64_t bytes = 0;
};

// Reads the host's lines up to the first progress report that arrives at `not_before` or later.
Sample progress_at(HostProcess& host, Clock::time_point not_before = {}) {
    for (;;) {
        // The ten seconds apply to one line, not to the whole wait: other events and answers start
        // the time again.
        auto line = host.next_line(10s);
        if (!line) {
            ADD_FAILURE() << "no progress report";
            // The failure does not end the test, and the caller gets a sample of zero bytes. A
            // loop that waits for a byte count must therefore also look at HasFailure.
            return {};
        }
        // Answers carry no event key and count as an empty name here. Reports that come too early
        // are read and dropped; the default time point lets the first report through.
        if ((*line).value("event", "") == "download-progress" && Clock::now() >= not_before) {
            return {Clock::now(), (*line)["payload"]["completed_bytes"].get<std::uint64_t>()};
        }
    }
}

// Bytes per second between two reports.
double rate_between(const Sample& from, const Sample& to) {
    // The subtraction is unsigned, so the later report has to be the second argument. 10,000,000
    // more bytes after 5 s give 2,000,000.
    return static_cast<double>(to.bytes - from.bytes) /
           std::chrono::duration<double>(to.at - from.at).count();
}

// Goes once round the whole cycle: check, download of what the check offered, clean-up, and a
// second check that finds nothing left to do.
TEST_F(HostDownload, AWholeUpdateOverHttpsEndsUpToDate) {
    publish("3.1", {{"game.pak", pattern(3 << 20, 1)},
                    {"maps/one map.bin", pattern(70000, 2)},
                    {"maps/tiles/t.dat", pattern(10, 3)},
                    {"readme", "hello"}});
    install.write("Game/data/maps/tiles/t.dat", pattern(10, 3));  // already right
    // The release does not name this file, so it has to be gone once the job has completed.
    install.write("Game/data/obsolete.txt", "from an old release");
    Nginx nginx({content.path(), ""});
    auto h = host(nginx.https_url(), nginx.ca_file());

    Json check = h->wait_answer(h->send("check_updates"));
    ASSERT_TRUE(check.contains("ok")) << check.dump();
    EXPECT_EQ(check["ok"]["up_to_date"], false);
    // Four files are published and t.dat already matches, which leaves three.
    EXPECT_EQ(check["ok"]["files_to_download"].size(), 3U);

    // The check's answer is handed back as the request, under other key names: manifest_paths
    // becomes manifestPaths and remote_version becomes version.
    Json start = h->wait_answer(h->send("start_download", {{"files", check["ok"]["files_to_download"]},
                                                           {"manifestPaths", check["ok"]["manifest_paths"]},
                                                           {"version", check["ok"]["remote_version"]}}));
    // The check was command 1, so this answer carries id 2. It confirms the start only; the
    // outcome comes later as an event.
    EXPECT_EQ(start, Json({{"id", 2}, {"ok", nullptr}}));
    first_event(*h, "download-complete");

    auto events = h->events();
    std::vector<std::string> names;
    for (const auto& e : events) {
        // Verification reports are left out so that the order of the remaining events can be
        // checked from the end of the list.
        if (e["event"] != "verify-progress") {
            names.push_back(e["event"]);
        }
    }
    // This has to stop the test on a shorter list, because size() - 2 is unsigned and would wrap.
    ASSERT_GE(names.size(), 2U);
    EXPECT_EQ(names[names.size() - 2], "download-progress");
    EXPECT_EQ(h->events_named("file-completed").size(), 3U);
    Json final_report = h->events_named("download-progress").back();
    EXPECT_EQ(final_report["files_done"], 3);
    EXPECT_EQ(final_report["files_total"], 3);
    // The job counts just the files it was given: 3,145,728 + 70,000 + 5 = 3,215,733 bytes,
    // without the ten of t.dat.
    EXPECT_EQ(final_report["completed_bytes"], check["ok"]["total_bytes"]);
    expect_all_in_place();
    EXPECT_FALSE(std::filesystem::exists(data() / "obsolete.txt"));

    Json again = h->wait_answer(h->send("check_updates"));
    EXPECT_EQ(again["ok"]["local_version"], "3.1");
    EXPECT_EQ(again["ok"]["up_to_date"], true);
    EXPECT_EQ(again["ok"]["files_to_download"], Json::array());
    // Closing its input asks the host to leave by itself, so the exit code must be 0.
    h->close_input();
    EXPECT_EQ(h->wait_exit(30s), 0);
}

// The player moved a big folder elsewhere and left a link in its place: the check reads through the link,
// and the update writes through it too, so the next check finds the installation complete.
TEST_F(HostDownload, AFolderMovedBehindALinkIsUpdatedAndTheNextCheckIsUpToDate) {
    publish("2",
            {{"Vaelora", "game"}, {"paks/base.pak", pattern(200000, 5)}, {"paks/maps/m1.pak", "new map"}});
    TempDir moved;
    moved.write("paks/base.pak", pattern(200000, 5));
    // Old and new map are both seven bytes long, so the size cannot tell them apart and the check
    // has to compare content.
    moved.write("paks/maps/m1.pak", "old map");
    install.write("Game/data/Vaelora", "game");
    // The write before this one has created Game/data, which the link needs as its parent.
    std::filesystem::create_directory_symlink(moved.path() / "paks", data() / "paks");
    Nginx nginx({content.path(), ""});
    auto h = host(nginx.http_url());

    Json check = h->wait_answer(h->send("check_updates"));
    ASSERT_TRUE(check.contains("ok")) << check.dump();
    ASSERT_EQ(check["ok"]["files_to_download"].size(), 1U) << check.dump();
    EXPECT_EQ(check["ok"]["files_to_download"][0]["path"], "paks/maps/m1.pak");
    h->wait_answer(h->send("start_download", {{"files", check["ok"]["files_to_download"]},
                                              {"manifestPaths", check["ok"]["manifest_paths"]},
                                              {"version", check["ok"]["remote_version"]}}));
    first_event(*h, "download-complete");
    // The streamed message is evaluated only when the check fails, so indexing the first error is
    // fine although the list is normally empty.
    EXPECT_TRUE(h->events_named("download-error").empty()) << h->events_named("download-error")[0].dump();

    // If the update put a real folder in place of the link, the content would look right below
    // data, but the moved folder would keep the old map.
    EXPECT_TRUE(std::filesystem::is_symlink(data() / "paks"));
    EXPECT_EQ(test::read_file(moved.path() / "paks/maps/m1.pak"), "new map");
    Json again = h->wait_answer(h->send("check_updates"));
    EXPECT_EQ(again["ok"]["up_to_date"], true) << again.dump();
}

TEST_F(HostDownload, OneJobAtATimeAndCancellationReachesIt) {
    publish("1", {{"slow.bin", pattern(8 << 20, 4)}, {"small.bin", "tiny"}});
    // The limit holds for each response: slow.bin, 8 MiB at 1 MiB/s, runs for about eight seconds,
    // while the four bytes of small.bin arrive at once. That leaves time for the second start and
    // the cancellation.
    Nginx nginx({content.path(), "limit_rate 1m;"});
    auto h = host(nginx.http_url());

    // Unreadable arguments are refused before the job's flag is claimed.
    Json bad =
        h->wait_answer(h->send("start_download", {{"files", "x"}, {"manifestPaths", {}}, {"version", "1"}}));
    // Reading the error as a string below would throw if it were an object. Refused arguments give
    // plain text, while the refused second job further down gives an object with a code.
    ASSERT_TRUE(bad["error"].is_string()) << bad.dump();
    EXPECT_NE(bad["error"].get<std::string>().find("files"), std::string::npos);

    // A cancellation without a job is cleared by the next start.
    EXPECT_EQ(h->wait_answer(h->send("cancel_download"))["ok"], nullptr);
    Json request = request_for_all("1");
    EXPECT_EQ(h->wait_answer(h->send("start_download", request))["ok"], nullptr);
    first_event(*h, "file-completed");  // small.bin

    Json second = h->wait_answer(h->send("start_download", request));
    EXPECT_EQ(second["error"]["code"], "DOWNLOAD_IN_PROGRESS");

    h->wait_answer(h->send("cancel_download"));
    Json error = first_event(*h, "download-error");
    EXPECT_EQ(error["code"], "DOWNLOAD_FAILURES");
    // small.bin was finished before the cancellation, so one file counts as failed.
    EXPECT_EQ(error["data"], Json({{"count", 1}, {"first", "slow.bin: cancelled"}}));
    // The temporary name replaces the extension: slow.bin becomes slow.dl.tmp. It stays after a
    // cancellation so that a later job can go on from it.
    EXPECT_TRUE(std::filesystem::exists(data() / "slow.dl.tmp"));

    // The flag is free again once the job has closed.
    EXPECT_EQ(h->wait_answer(h->send("start_download", {{"files", Json::array()},
                                                        {"manifestPaths", {"slow.bin", "small.bin"}},
                                                        {"version", "1"}}))["ok"],
              nullptr);
    first_event(*h, "download-complete");
}

TEST_F(HostDownload, AKilledHostResumesThePartialFileInItsNextJob) {
    const std::string big = pattern(24 << 20, 5);
    publish("7", {{"huge/big.pak", big}});
    // Slow first answers, full speed for resumed (ranged) ones.
    Nginx nginx({content.path(), "set $limit_rate 2m; if ($http_range) { set $limit_rate 0; }"});
    const auto partial = data() / "huge" / "big.dl.tmp";
    {
        auto h = host(nginx.http_url());
        EXPECT_EQ(h->wait_answer(h->send("start_download", request_for_all("7")))["ok"], nullptr);
        // Waits at most 600 times 20 ms, about 12 s, for the first 4 MiB. At 2 MiB/s they take
        // about two seconds, and the whole file about twelve, so the kill lands in the middle.
        for (int i = 0; i < 600; ++i) {
            std::error_code ec;
            // While the file is missing, file_size returns the largest possible value, which
            // passes the comparison; the error code tested after it rejects that case.
            if (std::filesystem::file_size(partial, ec) >= (4U << 20) && !ec) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        h->kill();
        // An end by signal is reported as 128 plus the signal number. SIGKILL cannot be caught, so
        // the host had no chance to tidy up.
        EXPECT_EQ(h->wait_exit(10s), 128 + SIGKILL);
    }
    // Measured after the process is gone, so the size can no longer change before the resumed
    // request is compared with it.
    const std::uintmax_t kept = std::filesystem::file_size(partial);
    ASSERT_GE(kept, 4U << 20);
    ASSERT_LT(kept, big.size());

    auto h = host(nginx.http_url());
    EXPECT_EQ(h->wait_answer(h->send("start_download", request_for_all("7")))["ok"], nullptr);
    first_event(*h, "download-complete");
    EXPECT_EQ(sha256_of(test::read_file(data() / "huge" / "big.pak")), sha256_of(big));
    EXPECT_FALSE(std::filesystem::exists(partial));

    auto log = nginx.access_log();
    ASSERT_FALSE(log.empty());
    // The last request must start at the first byte the partial file lacks, and the 206 below
    // shows that the server answered with a part, not the whole file.
    EXPECT_NE(log.back().find("range=bytes=" + std::to_string(kept) + "-"), std::string::npos) << log.back();
    EXPECT_NE(log.back().find("206 GET"), std::string::npos) << log.back();
}

TEST_F(HostDownload, OneSpeedLimitHoldsForTheWholeJobAndARaiseTakesEffectAtOnce) {
    constexpr double LIMIT = 2'000'000;
    // 36 MB last 18 s at the first limit. The measurements use about 11 MB at 2 MB/s and 12 MB at
    // 10 MB/s, so the job is still running when they end.
    publish_twelve("5", 3'000'000);
    Nginx nginx({content.path(), ""});
    auto h = host(nginx.http_url());
    EXPECT_EQ(h->wait_answer(h->send("set_download_limit", {{"limit", 2000000}}))["ok"], 2000000);
    EXPECT_EQ(h->wait_answer(h->send("start_download", request_for_all("5")))["ok"], nullptr);

    // Twelve transfers at once, measured over five seconds after the first burst.
    const Sample first = progress_at(*h, Clock::now() + 500ms);
    // The window counts from the first sample's own arrival, so it is at least five seconds long.
    // A limit applied per transfer would show up as roughly 24 MB/s here.
    const Sample last = progress_at(*h, first.at + 5s);
    const double limited = rate_between(first, last);
    EXPECT_GE(limited, LIMIT * 0.9);
    EXPECT_LE(limited, LIMIT * 1.1);
    // The last report's speed is the limited rate too (within one report's granularity).
    EXPECT_LE(h->events_named("download-progress").back()["speed_bps"].get<double>(), LIMIT * 2);

    // Raised while the job runs: the transfers already going speed up.
    EXPECT_EQ(h->wait_answer(h->send("set_download_limit", {{"limit", 10000000}}))["ok"], 10000000);
    const Sample raised_from = progress_at(*h, Clock::now() + 200ms);
    const Sample raised_to = progress_at(*h, raised_from.at + 1s);
    // Five times the old limit is allowed now; asking for twice leaves room for a slow machine.
    EXPECT_GE(rate_between(raised_from, raised_to), LIMIT * 2) << "limited to " << limited << " B/s";

    // Null removes the limit, so the rest of the files need not wait for it.
    EXPECT_EQ(h->wait_answer(h->send("set_download_limit", {{"limit", nullptr}}))["ok"], nullptr);
    first_event(*h, "download-complete");
    expect_all_in_place();
}

TEST_F(HostDownload, APausedJobResumesEveryPartialFileWhereItEndedAlsoAfterARestart) {
    constexpr std::size_t SIZE = 2'000'000;
    publish_twelve("6", SIZE);
    Nginx nginx({content.path(), ""});
    // Bytes kept per path when the first host stopped; it outlives that host, to be compared with
    // the requests of the second.
    std::map<std::string, std::uintmax_t> partial;
    {
        auto h = host(nginx.http_url());
        EXPECT_EQ(h->wait_answer(h->send("set_download_limit", {{"limit", 4000000}}))["ok"], 4000000);
        EXPECT_EQ(h->wait_answer(h->send("start_download", request_for_all("6")))["ok"], nullptr);
        // Reads on until 3 MB of the 24 MB have arrived, about 250 kB a file if they share evenly,
        // so no file should be complete. HasFailure ends the loop when reports stop, because the
        // sample is then zero bytes.
        for (Sample s = progress_at(*h); s.bytes < 3'000'000 && !HasFailure(); s = progress_at(*h)) {
        }
        // Pause: the page cancels and the job ends as a cancelled one.
        EXPECT_EQ(h->wait_answer(h->send("cancel_download"))["ok"], nullptr);
        Json error = first_event(*h, "download-error");
        EXPECT_EQ(error["code"], "DOWNLOAD_FAILURES");
        EXPECT_TRUE(error["data"]["first"].get<std::string>().ends_with(": cancelled")) << error.dump();
        EXPECT_TRUE(h->events_named("file-completed").empty());
        for (const auto& [path, bytes] : files) {
            std::error_code ec;
            partial[path] = std::filesystem::file_size(temporary_path(data() / path), ec);
            EXPECT_FALSE(ec) << path << ": no partial file kept";
            EXPECT_LT(partial[path], SIZE) << path;
        }
        // The launcher is closed while paused.
        h->close_input();
        EXPECT_EQ(h->wait_exit(30s), 0);
    }

    // The next start offers the same update and keeps the player's limit.
    auto h = host(nginx.http_url());
    // The limit was set in the first process, so it can only come from what that one stored.
    EXPECT_EQ(h->wait_answer(h->send("get_download_limit"))["ok"], 4000000);
    Json check = h->wait_answer(h->send("check_updates"));
    ASSERT_TRUE(check.contains("ok")) << check.dump();
    EXPECT_EQ(check["ok"]["up_to_date"], false);
    std::set<std::string> offered;
    for (const auto& entry : check["ok"]["files_to_download"]) {
        offered.insert(entry["path"].get<std::string>());
    }
    // Partial files do not count as installed, so all twelve are offered again.
    EXPECT_EQ(offered.size(), files.size());
    EXPECT_EQ(h->wait_answer(h->send("set_download_limit", {{"limit", nullptr}}))["ok"], nullptr);
    EXPECT_EQ(h->wait_answer(h->send("start_download", {{"files", check["ok"]["files_to_download"]},
                                                        {"manifestPaths", check["ok"]["manifest_paths"]},
                                                        {"version", check["ok"]["remote_version"]}}))["ok"],
              nullptr);
    first_event(*h, "download-complete");
    // Bytes kept from the first host count as completed too: the job ends at the full 24,000,000
    // although it fetched less.
    EXPECT_EQ(h->events_named("download-progress").back()["completed_bytes"], 12 * SIZE);
    expect_all_in_place();

    // Each file's second request asked for exactly the bytes its partial file lacked.
    const auto log = nginx.access_log();
    std::size_t resumed = 0;
    for (const auto& [path, kept] : partial) {
        SCOPED_TRACE(path);
        std::vector<std::string> requests;
        for (const auto& line : log) {
            // The text in front and the space behind make the whole request target match, not just
            // a part of a longer path.
            if (line.find(" GET /" + std::string(OS_NAME) + "/data/" + path + " ") != std::string::npos) {
                requests.push_back(line);
            }
        }
        // One request from each host: a third would mean that a transfer was tried again.
        ASSERT_EQ(requests.size(), 2U);
        // An empty partial file has nothing to resume, so its second request is an ordinary one
        // for the whole file.
        if (kept == 0) {
            EXPECT_NE(requests[1].find("200 GET"), std::string::npos) << requests[1];
            EXPECT_EQ(requests[1].find("range=bytes"), std::string::npos) << requests[1];
            continue;
        }
        ++resumed;
        EXPECT_TRUE(requests[1].starts_with("206 GET")) << requests[1];
        // With 250,000 bytes kept, the line must hold "range=bytes=250000- sent=1750000 ".
        EXPECT_NE(requests[1].find("range=bytes=" + std::to_string(kept) +
                                   "- sent=" + std::to_string(SIZE - kept) + " "),
                  std::string::npos)
            << requests[1];
    }
    // Without this the test would also pass if all partial files were empty and nothing had been
    // resumed.
    EXPECT_GE(resumed, 1U);
}

}  // namespace
}  // namespace vaelora
