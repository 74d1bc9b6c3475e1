// Updates of changed packs through launcher-host against a real nginx serving a tree written by
// vaelora-publish (chunk indexes included); what an update cost is counted from nginx's access log.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "catalogue/chunker.hpp"
#include "core/build_config.hpp"
#include "download/transfer_paths.hpp"
#include "support/content.hpp"
#include "support/environment.hpp"
#include "support/host_process.hpp"
#include "support/nginx.hpp"
#include "support/paths.hpp"
#include "support/program_run.hpp"

namespace vaelora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HostProcess;
using test::Nginx;
using test::pattern;
using test::sha256_of;
using test::TempDir;

constexpr std::size_t MiB = 1024 * 1024;

using Release = std::map<std::string, std::string>;

// What nginx sent for the requests logged after a mark.
struct Served {
    std::uint64_t data_bytes = 0;
    std::uint64_t index_bytes = 0;
    int data_requests = 0;
    int ranged_requests = 0;
    int index_requests = 0;
    std::string log;
};

std::string field(const std::string& line, const std::string& name) {
    const auto at = line.find(" " + name + "=");
    if (at == std::string::npos) {
        return "";
    }
    const auto start = at + name.size() + 2;
    return line.substr(start, line.find(' ', start) - start);
}

// A release tree published by the real publisher, served by nginx, and one installation updated by hosts.
// Two packs above the index threshold, each 24 MiB.
Release two_packs() {
    return {{"packs/a.pak", pattern(24 * MiB, 11)}, {"packs/b.pak", pattern(24 * MiB, 12)}};
}

class DeltaUpdate : public ::testing::Test {
  protected:
    TempDir content;
    TempDir install;
    TempDir input;
    Release files;

    void SetUp() override {
        if (!Nginx::available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
    }

    void publish(const std::string& version, Release release) {
        files = std::move(release);
        fs::remove_all(input.path() / "game");
        input.write("game/Vaelora", "#!/bin/sh\n");
        for (const auto& [path, bytes] : files) {
            input.write("game/" + path, bytes);
        }
        auto run = test::run_program(
            {(test::bin_dir() / "vaelora-publish").string(), "--input", (input.path() / "game").string(),
             "--version", version, "--out", content.path().string(), "--prune"},
            test::environment_with({}));
        ASSERT_EQ(run.exit_code, 0) << run.output;
    }

    [[nodiscard]] fs::path served(const std::string& relative) const {
        return content.path() / std::string(OS_NAME) / relative;
    }
    [[nodiscard]] fs::path index_of(const std::string& path) const {
        return served("index/" + sha256_of(files.at(path)) + ".cdx2");
    }

    // A host with the content addresses `addresses` (space-separated), or the one of `nginx`.
    std::unique_ptr<HostProcess> host(const std::string& addresses) {
        return std::make_unique<HostProcess>(
            HostProcess::Options::installing_into(install.path(), {"--content-url", addresses}));
    }
    std::unique_ptr<HostProcess> host(const Nginx& nginx) { return host(nginx.http_url()); }

    [[nodiscard]] fs::path data() const { return install.path() / "Game" / "data"; }

    // Checks and starts the download of what the check lists; the id of the start request.
    int start_update(HostProcess& h) {
        Json check = h.wait_answer(h.send("check_updates"));
        EXPECT_TRUE(check.contains("ok")) << check.dump();
        return h.send("start_download", {{"files", check["ok"]["files_to_download"]},
                                         {"manifestPaths", check["ok"]["manifest_paths"]},
                                         {"version", check["ok"]["remote_version"]}});
    }

    // A whole update in one host; the last "download-progress" report.
    Json update(const Nginx& nginx) { return update(nginx.http_url()); }
    Json update(const std::string& addresses) {
        auto h = host(addresses);
        EXPECT_EQ(h->wait_answer(start_update(*h))["ok"], nullptr);
        h->wait_event("download-complete");
        auto reports = h->events_named("download-progress");
        h->close_input();
        EXPECT_EQ(h->wait_exit(30s), 0);
        return reports.empty() ? Json() : reports.back();
    }

    // two_packs() published as release 1 and installed from `nginx`: the release a test then changes.
    Release installed_two_packs(const Nginx& nginx) {
        Release v1 = two_packs();
        publish("1", v1);
        update(nginx);
        return v1;
    }

    void expect_installed() const {
        for (const auto& [path, bytes] : files) {
            EXPECT_EQ(sha256_of(test::read_file(data() / path)), sha256_of(bytes)) << path;
            EXPECT_FALSE(fs::exists(temporary_path(data() / path))) << path;
        }
    }

    static Served served_since(const Nginx& nginx, std::size_t mark) {
        Served s;
        auto lines = nginx.access_log();
        for (std::size_t i = mark; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            s.log += line + "\n";
            const std::uint64_t sent = std::stoull("0" + field(line, "sent"));
            if (line.find(" /" + std::string(OS_NAME) + "/data/") != std::string::npos) {
                s.data_bytes += sent;
                ++s.data_requests;
                if (field(line, "range") != "-" && !field(line, "range").empty()) {
                    ++s.ranged_requests;
                }
            } else if (line.find(".cdx2 ") != std::string::npos) {
                s.index_bytes += sent;
                ++s.index_requests;
            }
        }
        return s;
    }
};

TEST_F(DeltaUpdate, AChangedPackCostsAtMostTwiceItsChangedBytes) {
    Nginx nginx({content.path(), ""});
    const Release v1 = installed_two_packs(nginx);

    // a.pak: 1 MiB inserted at its start and 1 MiB overwritten in its middle; b.pak unchanged.
    Release v2 = v1;
    std::string& a = v2["packs/a.pak"];
    a.replace(12 * MiB, MiB, pattern(MiB, 99));
    a.insert(0, pattern(MiB, 98));
    publish("2", v2);
    const std::size_t mark = nginx.access_log().size();
    Json last = update(nginx);

    expect_installed();
    Served s = served_since(nginx, mark);
    EXPECT_EQ(s.index_requests, 1) << s.log;
    EXPECT_GT(s.ranged_requests, 0) << s.log;
    EXPECT_LE(s.data_bytes + s.index_bytes, 2 * 2 * MiB) << s.log;
    // The local bytes count as done: the job reaches its total.
    EXPECT_EQ(last["completed_bytes"], last["total_bytes"]);
    EXPECT_EQ(last["files_done"], 1);
}

// Past an edit the chunker takes a chunk or two to fall back into step; the chunks in between hold old bytes
// at new boundaries and are found in the old copy beside their neighbours, not fetched.
TEST_F(DeltaUpdate, ChunksBesideAnEditAreFoundInTheOldCopy) {
    Nginx nginx({content.path(), ""});
    const Release v1 = installed_two_packs(nginx);

    Release v2 = v1;
    std::string& a = v2["packs/a.pak"];
    // Offsets where the chunker, left alone, fetches about 1.8 MiB (seen).
    a.erase(16 * MiB + 15838, MiB);
    a.insert(8 * MiB + 209458, pattern(MiB, 97));
    publish("2", v2);
    const std::size_t mark = nginx.access_log().size();
    update(nginx);

    expect_installed();
    Served s = served_since(nginx, mark);
    EXPECT_LE(s.data_bytes, MiB + 2 * CHUNK_MAX_SIZE) << s.log;
}

TEST_F(DeltaUpdate, FallsBackToWholeFilesWhereTheServerCannotServeTheChunks) {
    struct Case {
        const char* name;
        std::string server_directives;
        bool remove_indexes;
        // Most index requests the job may make (a server without indexes is asked once).
        int most_index_requests;
    };
    // nginx answers ranged requests with 200 and the whole file when max_ranges is 0; ranged requests for
    // the data go to a damaged copy with the second location.
    const std::vector<Case> cases = {
        {"no indexes", "", true, 1},
        {"ranges answered with 200", "max_ranges 0;", false, 2},
        {"a damaged chunk",
         "location /" + std::string(OS_NAME) + "/data/ { if ($http_range) { rewrite ^/" +
             std::string(OS_NAME) + "/data/(.*)$ /damaged/$1 break; } }",
         false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(content.path());
        fs::remove_all(install.path());
        fs::create_directories(install.path());
        Nginx nginx({content.path(), c.server_directives});
        const Release v1 = installed_two_packs(nginx);

        Release v2 = v1;
        v2["packs/a.pak"].replace(5 * MiB, 4096, pattern(4096, 7));
        v2["packs/b.pak"].insert(0, pattern(MiB, 8));
        publish("2", v2);
        if (c.remove_indexes) {
            fs::remove_all(served("index"));
        }
        std::string damaged = v2["packs/a.pak"];
        damaged[5 * MiB + 100] ^= 0x55;
        content.write("damaged/packs/a.pak", damaged);
        std::string damaged_b = v2["packs/b.pak"];
        damaged_b[3] ^= 0x55;
        content.write("damaged/packs/b.pak", damaged_b);

        const std::size_t mark = nginx.access_log().size();
        Json last = update(nginx);
        expect_installed();
        Served s = served_since(nginx, mark);
        EXPECT_LE(s.index_requests, c.most_index_requests) << s.log;
        // Each pack came whole (once) on top of whatever the failed rebuild fetched.
        EXPECT_GE(s.data_bytes, 48 * MiB) << s.log;
        EXPECT_GE(last["completed_bytes"], last["total_bytes"]);
    }
}

TEST_F(DeltaUpdate, AnIndexRequestAtADeadAddressLeavesTheOthersToServeChunks) {
    Nginx nginx({content.path(), ""});
    const Release v1 = installed_two_packs(nginx);
    Release v2 = v1;
    v2["packs/a.pak"].replace(5 * MiB, 4096, pattern(4096, 7));
    v2["packs/b.pak"].replace(9 * MiB, 4096, pattern(4096, 9));
    publish("2", v2);
    std::string dead_url;
    {
        Nginx dead({content.path(), ""});
        dead_url = dead.http_url();
    }
    const std::size_t mark = nginx.access_log().size();
    update(dead_url + " " + nginx.http_url());
    expect_installed();
    // Both packs rebuilt by ranges at the live address, not fetched whole (2 x 24 MiB).
    Served s = served_since(nginx, mark);
    EXPECT_GT(s.ranged_requests, 0) << s.log;
    EXPECT_LT(s.data_bytes, 2 * MiB) << s.log;
}

TEST_F(DeltaUpdate, HostileIndexesFallBackToTheWholeFile) {
    struct Case {
        const char* name;
        // The index served for the changed pack, made from its real index and another pack's.
        std::function<std::string(const std::string& real, const std::string& other)> make;
    };
    const std::vector<Case> cases = {
        {"cut short",
         [](const std::string& real, const std::string&) { return real.substr(0, real.size() / 2); }},
        {"another content's index", [](const std::string&, const std::string& other) { return other; }},
        {"garbage", [](const std::string& real, const std::string&) { return pattern(real.size(), 5); }},
        {"larger than allowed",
         [](const std::string& real, const std::string&) { return real + std::string(600 * 1024, '\0'); }},
    };
    Nginx nginx({content.path(), ""});
    Release v1 = installed_two_packs(nginx);
    std::uint32_t round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        Release v2 = v1;
        v2["packs/a.pak"].replace(round * MiB, 4096, pattern(4096, 40 + round));
        publish(std::to_string(1 + round), v2);
        const std::string real = test::read_file(index_of("packs/a.pak"));
        const std::string other = test::read_file(index_of("packs/b.pak"));
        ASSERT_FALSE(real.empty());
        content.write(fs::relative(index_of("packs/a.pak"), content.path()), c.make(real, other));

        const std::size_t mark = nginx.access_log().size();
        update(nginx);
        expect_installed();
        Served s = served_since(nginx, mark);
        EXPECT_EQ(s.ranged_requests, 0) << s.log;
        EXPECT_GE(s.data_bytes, 24 * MiB) << s.log;
        v1 = v2;
    }
}

TEST_F(DeltaUpdate, AKilledUpdateResumesWithoutFetchingAgainWhatItHolds) {
    Release v1 = {{"big.pak", pattern(24 * MiB, 21)}};
    publish("1", v1);
    {
        Nginx nginx({content.path(), ""});
        update(nginx);
    }
    // 6 MiB overwritten at 8 MiB, fetched at 2 MiB/s: the rebuild is killed while it fetches them.
    Release v2 = v1;
    v2["big.pak"].replace(8 * MiB, 6 * MiB, pattern(6 * MiB, 22));
    publish("2", v2);
    Nginx nginx({content.path(), "limit_rate 2m;"});
    const fs::path temp = temporary_path(data() / "big.pak");
    {
        auto h = host(nginx);
        EXPECT_EQ(h->wait_answer(start_update(*h))["ok"], nullptr);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::error_code ec;
        while (std::chrono::steady_clock::now() < deadline &&
               !(fs::exists(temp) && fs::file_size(temp, ec) >= 10 * MiB + 512 * 1024)) {
            std::this_thread::sleep_for(20ms);
        }
        h->kill();
        h->wait_exit(10s);
    }
    ASSERT_TRUE(fs::exists(temp));
    // nginx logs the cut-off range request once it sees the connection closed.
    auto logged_range = [&] {
        for (const auto& line : nginx.access_log()) {
            if (line.find("range=bytes=") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < 250 && !logged_range(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    const std::size_t mark = nginx.access_log().size();
    update(nginx);
    expect_installed();
    Served s = served_since(nginx, mark);
    // What the killed job had written is checked and kept: well under the 6 MiB that changed.
    EXPECT_GT(s.ranged_requests, 0) << s.log;
    EXPECT_LT(s.data_bytes, 4 * MiB + 512 * 1024) << s.log;
}

TEST_F(DeltaUpdate, RenamedAndDuplicatedFilesAreCopiedFromTheDisk) {
    // Where the installed release's file list came from: the only server, or the second of two after the
    // first failed (the update then starts at the first again, which is healthy by then).
    for (const bool after_failover : {false, true}) {
        SCOPED_TRACE(after_failover ? "installed from the second of two servers"
                                    : "installed from one server");
        fs::remove_all(content.path());
        fs::remove_all(install.path());
        fs::create_directories(install.path());
        Release v1 = {{"packs/old.pak", pattern(10 * MiB, 31)}, {"level.bin", pattern(100 * 1024, 32)}};
        publish("1", v1);
        Nginx first({content.path(), ""});
        Nginx second({content.path(), ""});
        if (after_failover) {
            Nginx failing({content.path(), "return 503;"});
            update(failing.http_url() + " " + second.http_url());
        } else {
            update(first);
        }

        Release v2 = {{"packs/moved/new.pak", v1["packs/old.pak"]},
                      {"copy.pak", v1["packs/old.pak"]},
                      {"level-copy.bin", v1["level.bin"]},
                      {"level.bin", v1["level.bin"]}};
        publish("2", v2);
        const std::size_t mark_first = first.access_log().size();
        const std::size_t mark_second = second.access_log().size();
        Json last = after_failover ? update(first.http_url() + " " + second.http_url()) : update(first);
        expect_installed();
        EXPECT_FALSE(fs::exists(data() / "packs" / "old.pak"));
        Served s = served_since(first, mark_first);
        Served t = served_since(second, mark_second);
        EXPECT_EQ(s.data_requests + t.data_requests, 0) << s.log << t.log;
        EXPECT_EQ(last["completed_bytes"], last["total_bytes"]);
        EXPECT_EQ(last["speed_bps"], 0);
    }
}

}  // namespace
}  // namespace vaelora
