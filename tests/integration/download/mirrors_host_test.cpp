// Two content servers serving the same release, driven through the headless host: whatever the first does
// wrong (stopped, 503, a missing or damaged file, a stall), the check and the download end with the release
// installed from the second, and the documents of one check always come from one server.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/build_config.hpp"
#include "download/transfer_paths.hpp"
#include "support/host_process.hpp"
#include "support/loopback_server.hpp"
#include "support/nginx.hpp"
#include "support/paths.hpp"
#include "test_content.hpp"

namespace vaelora {
namespace {

using namespace std::chrono_literals;
using namespace download_test;

const std::string PLATFORM(OS_NAME);

// Count of access log lines that name `what`.
std::size_t log_lines(const Nginx& server, const std::string& what) {
    std::size_t count = 0;
    for (const auto& line : server.access_log()) {
        count += line.find(what) != std::string::npos ? 1 : 0;
    }
    return count;
}

// One release published into two trees (the first may then be damaged), and an install folder.
class Mirrors : public ::testing::Test {
  protected:
    TempDir first_tree;
    TempDir second_tree;
    TempDir install;
    std::vector<std::pair<std::string, std::string>> files;

    void SetUp() override {
        if (!Nginx::available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        for (int i = 1; i <= 12; ++i) {
            files.emplace_back((i < 10 ? "f0" : "f") + std::to_string(i) + ".bin",
                               pattern(std::size_t{200'000} + 1000 * i, static_cast<std::uint32_t>(i)));
        }
        publish(first_tree, "2.0");
        publish(second_tree, "2.0");
    }

    void publish(const TempDir& tree, const std::string& version) const {
        publish_release(tree, version, files);
    }

    std::unique_ptr<HostProcess> host(const std::string& addresses) {
        return std::make_unique<HostProcess>(
            HostProcess::Options::installing_into(install.path(), {"--content-url", addresses}));
    }

    // check_updates, then start_download with what it listed; the check's answer and the closing event.
    std::pair<Json, Json> check_and_download(HostProcess& h) {
        Json checked = h.wait_answer(h.send("check_updates"), 60s);
        if (!checked.contains("ok")) {
            ADD_FAILURE() << checked.dump();
            return {checked, Json()};
        }
        const Json& ok = checked["ok"];
        Json started = h.wait_answer(h.send("start_download", {{"files", ok["files_to_download"]},
                                                               {"manifestPaths", ok["manifest_paths"]},
                                                               {"version", ok["remote_version"]}}));
        EXPECT_EQ(started["ok"], nullptr) << started.dump();
        for (;;) {
            auto line = h.next_line(60s);
            if (!line) {
                ADD_FAILURE() << "the download never ended";
                return {ok, Json()};
            }
            const std::string event = line->value("event", "");
            if (event == "download-complete" || event == "download-error") {
                return {ok, *line};
            }
        }
    }

    void expect_installed() const {
        const auto data = install.path() / "Game" / "data";
        for (const auto& [path, bytes] : files) {
            EXPECT_EQ(sha256_of(test::read_file(data / path)), sha256_of(bytes)) << path;
            EXPECT_FALSE(std::filesystem::exists(temporary_path(data / path))) << path;
        }
    }
};

TEST_F(Mirrors, AStoppedOr503FirstServerCostsNothing) {
    struct Case {
        std::string why;
        std::string first_directives;  // empty: the first server is stopped before the host starts
    };
    const std::vector<Case> cases = {{"stopped", ""}, {"503", "return 503;"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::filesystem::remove_all(install.path() / "Game");
        auto first = std::make_unique<Nginx>(Nginx::Options{first_tree.path(), c.first_directives});
        const std::string first_url = first->http_url();
        if (c.first_directives.empty()) {
            first.reset();
        }
        Nginx second({second_tree.path(), ""});
        auto h = host(first_url + " " + second.http_url());
        auto [checked, closing] = check_and_download(*h);
        EXPECT_EQ(closing.value("event", ""), "download-complete") << closing.dump();
        EXPECT_EQ(checked["remote_version"], "2.0");
        expect_installed();
        if (first) {
            // One attempt at the failing server, no retries before moving on; and skipped for the rest of
            // the job once a transfer failed there: only the files asked before that, never all twelve.
            EXPECT_EQ(log_lines(*first, "/version.txt"), 1u);
            EXPECT_LT(log_lines(*first, "/data/"), 12u);
        }
        EXPECT_EQ(log_lines(second, "/version.txt"), 1u);
    }
}

TEST_F(Mirrors, AFileMissingOrDamagedAtTheFirstServerComesWholeFromTheSecond) {
    // Every file is damaged or missing at the first server: which files reach it depends on how the
    // transfers interleave, but the job's first transfer goes there.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string& name = files[i].first;
        if (i % 2 == 0) {
            first_tree.write(PLATFORM + "/data/" + name, std::string(200'000, 'x'));  // damaged
        } else {
            std::filesystem::remove(first_tree.path() / PLATFORM / "data" / name);  // 404
        }
    }
    Nginx first({first_tree.path(), ""});
    Nginx second({second_tree.path(), ""});
    auto h = host(first.http_url() + " " + second.http_url());
    auto [checked, closing] = check_and_download(*h);
    EXPECT_EQ(closing.value("event", ""), "download-complete") << closing.dump();
    expect_installed();
    // The documents came from the first; the files it failed came from the second, the damaged one from its
    // first byte (no range), since a partial file with wrong bytes is worth nothing.
    EXPECT_EQ(log_lines(first, "/manifest.json"), 1u);
    EXPECT_EQ(log_lines(second, "/manifest.json"), 0u);
    std::size_t failed_at_first = 0;
    for (const auto& [name, bytes] : files) {
        if (log_lines(first, "/data/" + name) != 0) {
            ++failed_at_first;
            EXPECT_EQ(log_lines(second, "/data/" + name + " range=-"), 1u) << name;
        }
    }
    EXPECT_GE(failed_at_first, 1u);
}

TEST_F(Mirrors, TheDocumentsOfOneCheckComeFromOneServer) {
    // The first server has another release's version but cannot give its manifest: pairing its version with
    // the second's manifest would install one release under the other's name.
    publish(first_tree, "9.9");
    Nginx first({first_tree.path(), "location ~ manifest\\.json$ { return 503; }"});
    Nginx second({second_tree.path(), ""});
    auto h = host(first.http_url() + " " + second.http_url());
    Json checked = h->wait_answer(h->send("check_updates"), 30s);
    ASSERT_TRUE(checked.contains("ok")) << checked.dump();
    EXPECT_EQ(checked["ok"]["remote_version"], "2.0");
    EXPECT_EQ(checked["ok"]["files_to_download"].size(), files.size());
    EXPECT_EQ(log_lines(second, "/version.txt"), 1u);
    EXPECT_EQ(log_lines(second, "/manifest.json"), 1u);

    // Every server failing: the error of the last one tried, naming it (a 404 there, so that no retry
    // waits are spent).
    Nginx broken({second_tree.path(), "return 404;"});
    auto h2 = host(first.http_url() + " " + broken.http_url());
    Json failed = h2->wait_answer(h2->send("check_updates"), 30s);
    ASSERT_TRUE(failed.contains("error")) << failed.dump();
    EXPECT_EQ(failed["error"]["code"], "NETWORK_STATUS");
    EXPECT_EQ(failed["error"]["data"]["url"], broken.http_url() + "/" + PLATFORM + "/version.txt");
}

TEST_F(Mirrors, AStalledServerLosesItsTransfersToTheOther) {
    // The first answers the documents, then holds every data request without a byte.
    test::LoopbackServer first;
    first.serve("/" + PLATFORM + "/version.txt",
                whole(test::read_file(second_tree.path() / PLATFORM / "version.txt")));
    first.serve("/" + PLATFORM + "/manifest.json",
                whole(test::read_file(second_tree.path() / PLATFORM / "manifest.json")));
    for (const auto& [path, bytes] : files) {
        first.serve("/" + PLATFORM + "/data/" + path, delayed(40s));
    }
    Nginx second({second_tree.path(), ""});
    auto h = host(first.base_url() + " " + second.http_url());
    auto [checked, closing] = check_and_download(*h);
    EXPECT_EQ(closing.value("event", ""), "download-complete") << closing.dump();
    expect_installed();
    EXPECT_EQ(log_lines(second, "/manifest.json"), 0u);
}

}  // namespace
}  // namespace vaelora
