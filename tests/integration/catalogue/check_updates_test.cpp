// check_updates through the headless host against a real nginx, over HTTP and HTTPS.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/build_config.hpp"
#include "core/sha256.hpp"
#include "support/host_process.hpp"
#include "support/nginx.hpp"
#include "support/paths.hpp"

namespace vaelora {
namespace {

namespace fs = std::filesystem;

// A release tree served by nginx and an installation folder for the host.
class CheckUpdates : public ::testing::Test {
  protected:
    // A skip here also keeps the test body from running, so the tests use nginx without checking
    // it for null.
    void SetUp() override {
        if (!test::Nginx::available()) {
            GTEST_SKIP() << "nginx is not installed";
        }
        const fs::path platform = release.path() / std::string(OS_NAME);
        Json files = Json::array();
        // Size and digest come from the same content that is written to the tree, so the manifest
        // and the served files agree. The entries keep the order of release_files, which the
        // manifest_paths expectation relies on.
        for (const auto& [path, content] : release_files) {
            Sha256 sha;
            sha.update(content);
            files.push_back({{"path", path}, {"size", content.size()}, {"sha256", sha.hex_final()}});
            release.write(fs::path(std::string(OS_NAME)) / "data" / path, content);
        }
        Json manifest = {{"version", "2.0"},
                         {"generated_at", "2026-01-01T00:00:00+00:00"},
                         {"hash", "x"},
                         {"files", files}};
        release.write(fs::path(std::string(OS_NAME)) / "version.txt", "2.0\n");
        release.write(fs::path(std::string(OS_NAME)) / "manifest.json", manifest.dump(2));
        nginx = std::make_unique<test::Nginx>(test::Nginx::Options{release.path(), ""});
    }

    void install(const std::string& path, const std::string& content) {
        home.write(fs::path("install") / "Game" / "data" / path, content);
    }

    // The version goes into the JSON text unescaped, so it must hold no quotes or backslashes. The
    // empty "files" object means that no per-file records are stored.
    void record_installed_version(const std::string& version) {
        home.write(
            "xdg-data/vaelora/Launcher/data/state.json",
            R"({"version":")" + version + R"(","installed_at":"2026-01-01T00:00:00+00:00","files":{}})");
    }

    // All three folders lie under `home`, so each test starts from its own installation, state and
    // settings.
    std::unique_ptr<test::HostProcess> host(std::vector<std::string> args) {
        return std::make_unique<test::HostProcess>(
            test::HostProcess::Options{std::move(args),
                                       {{"VAELORA_INSTALL_DIR", (home.path() / "install").string()},
                                        {"XDG_DATA_HOME", (home.path() / "xdg-data").string()},
                                        {"XDG_CONFIG_HOME", (home.path() / "xdg-config").string()}}});
    }

    // A set, since the files come in the order their checks finished. A path listed twice would
    // not show here.
    static std::set<std::string> paths_of(const Json& files) {
        std::set<std::string> out;
        for (const auto& f : files) {
            out.insert(f["path"].get<std::string>());
        }
        return out;
    }

    const std::vector<std::pair<std::string, std::string>> release_files = {
        {"Vaelora", "#!/bin/sh\nexit 0\n"},
        {"paks/base.pak", std::string(300000, 'b')},
        {"paks/maps/m1.pak", "map one"},
        {"paks/maps/m2.pak", "map two"},
        {"config/default.ini", "[video]\nwidth=1280\n"},
    };
    // Members are destroyed in reverse order, so the nginx object goes before the folder it
    // serves.
    test::TempDir release;
    test::TempDir home;
    std::unique_ptr<test::Nginx> nginx;
};

TEST_F(CheckUpdates, FullVerificationOverHttpReportsEveryFile) {
    install("Vaelora", "#!/bin/sh\nexit 0\n");
    install("paks/base.pak", std::string(300000, 'b'));
    install("paks/maps/m1.pak", "map ONE");  // right size, wrong content
    install("config/default.ini", "[video]\nwidth=1280\n");
    record_installed_version("2.0");
    auto h = host({"--content-url", nginx->http_url()});

    Json answer = h->wait_answer(h->send("check_updates", {{"fullVerify", true}}));
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    const Json& r = answer["ok"];
    EXPECT_EQ(r["local_version"], "2.0");
    EXPECT_EQ(r["remote_version"], "2.0");
    EXPECT_EQ(r["up_to_date"], false);
    EXPECT_EQ(paths_of(r["files_to_download"]),
              (std::set<std::string>{"paks/maps/m1.pak", "paks/maps/m2.pak"}));
    // "map one" and "map two" are 7 bytes each, so 14: the damaged file counts with its whole
    // size, just like the missing one.
    EXPECT_EQ(r["total_bytes"], 14);
    EXPECT_EQ(r["manifest_paths"], Json::array({"Vaelora", "paks/base.pak", "paks/maps/m1.pak",
                                                "paks/maps/m2.pak", "config/default.ini"}));
    std::vector<std::string> keys;
    for (const auto& [key, value] : r.items()) {
        keys.push_back(key);
    }
    // The members must come in this order, not only be present; sorted by name, files_to_download
    // would be first.
    EXPECT_EQ(keys, (std::vector<std::string>{"local_version", "remote_version", "up_to_date",
                                              "files_to_download", "total_bytes", "manifest_paths"}));
    EXPECT_EQ(r["files_to_download"][0].begin().key(), "path");

    // One event for each of the five manifest entries, the missing m2.pak included, with `done`
    // rising from 1 to 5.
    auto events = h->events_named("verify-progress");
    ASSERT_EQ(events.size(), 5u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i], (Json{{"done", i + 1}, {"total", 5}}));
    }
}

TEST_F(CheckUpdates, QuickPassOverHttpsWithTheExtraAuthority) {
    for (const auto& [path, content] : release_files) {
        // The same 7 bytes in length but other content: the quick pass does not notice it, and the
        // full verification further down does.
        install(path, path == "paks/maps/m2.pak" ? "map TWO" : content);
    }
    install("paks/old.pak", "from an earlier release");
    record_installed_version("2.0");
    auto h = host({"--content-url", nginx->https_url(), "--ca-file", nginx->ca_file().string()});

    Json answer = h->wait_answer(h->send("check_updates"));
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["up_to_date"], true);
    EXPECT_EQ(answer["ok"]["files_to_download"], Json::array());
    EXPECT_TRUE(h->events_named("verify-progress").empty());
    // No download was started: the check itself removes a file that the manifest does not list.
    EXPECT_FALSE(fs::exists(home.path() / "install" / "Game" / "data" / "paks" / "old.pak"));

    // A file gone: the quick pass gives way to full verification of every entry.
    fs::remove(home.path() / "install" / "Game" / "data" / "config" / "default.ini");
    // A null fullVerify is accepted and does not ask for full verification; the missing file
    // brings it about. That is why m2.pak, passed over before, is now reported too.
    answer = h->wait_answer(h->send("check_updates", {{"fullVerify", nullptr}}));
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(paths_of(answer["ok"]["files_to_download"]),
              (std::set<std::string>{"config/default.ini", "paks/maps/m2.pak"}));
    // The first check sent no such events, so all five belong to this one.
    EXPECT_EQ(h->events_named("verify-progress").size(), 5u);
}

// A chain of `levels` folders named "d" below `root`, made and removed one level at a time through
// descriptors: its paths are far too long for whole-path calls and a recursive removal.
class FolderChain {
  public:
    FolderChain(fs::path root, std::size_t levels) : m_root(std::move(root)) {
        // Only one folder is open at a time, and each call names a single component relative to
        // it, so neither the descriptor limit nor the path length limit is reached. `root` must
        // exist and must not hold a "d" yet: a failed mkdirat gives -1 and ends the loop.
        int fd = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (std::size_t i = 0; i < levels && fd >= 0; ++i) {
            const int next = ::mkdirat(fd, "d", 0755) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY) : -1;
            ::close(fd);
            fd = next;
            // Counts just the levels that were made and opened, so levels() tells a chain cut
            // short from a full one.
            m_made += fd >= 0 ? 1 : 0;
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ~FolderChain() {
        // Moves the second level up in place of the first, then removes the emptied first: one level a step.
        const int fd = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // For d/d/d: the inner d/d becomes t, the emptied d is removed, and t is renamed to d,
        // which leaves d/d. With a single level left there is no d/d, the first rename fails, and
        // the call after the loop removes the last folder. The order matters, as unlinkat removes
        // only an empty folder.
        while (::renameat(fd, "d/d", fd, "t") == 0 && ::unlinkat(fd, "d", AT_REMOVEDIR) == 0 &&
               ::renameat(fd, "t", fd, "d") == 0) {
        }
        ::unlinkat(fd, "d", AT_REMOVEDIR);
        ::close(fd);
    }
    // A copy would have a second destructor renaming and removing the same folders.
    FolderChain(const FolderChain&) = delete;
    FolderChain& operator=(const FolderChain&) = delete;

    [[nodiscard]] std::size_t levels() const { return m_made; }

  private:
    fs::path m_root;
    std::size_t m_made = 0;
};

// A tree far deeper than any release sits in the data folder: the check still answers at once (the walk
// for the cleanup stops at its depth bound instead of spending minutes on ever longer paths).
TEST_F(CheckUpdates, AHundredThousandLevelFolderDoesNotHoldTheCheck) {
    for (const auto& [path, content] : release_files) {
        install(path, content);
    }
    record_installed_version("2.0");
    // Declared before the host and so destroyed after it, yet before the fixture's `home`, whose
    // own removal then never meets the deep chain.
    FolderChain chain(home.path() / "install" / "Game" / "data", 100'000);
    ASSERT_EQ(chain.levels(), 100'000U);
    auto h = host({"--content-url", nginx->http_url()});

    // The chain holds folders but no files, so both the quick and the full check must still find
    // the release up to date.
    for (const bool full : {false, true}) {
        Json answer = h->wait_answer(h->send("check_updates", {{"fullVerify", full}}));
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        EXPECT_EQ(answer["ok"]["up_to_date"], true);
    }
    h->close_input();
    EXPECT_EQ(h->wait_exit(std::chrono::seconds(30)), 0);
}

TEST_F(CheckUpdates, HttpsWithoutTheAuthorityAndBadArgumentsAreRefused) {
    record_installed_version("2.0");
    // No --ca-file this time, so the server's certificate cannot be verified.
    auto h = host({"--content-url", nginx->https_url()});
    Json tls = h->wait_answer(h->send("check_updates"));
    ASSERT_TRUE(tls.contains("error")) << tls.dump();
    EXPECT_EQ(tls["error"]["code"], "NETWORK_TLS") << tls.dump();

    // A string is refused rather than read as true. The error is then a plain string naming the
    // argument, while the failed check above gave an object with a code.
    Json bad = h->wait_answer(h->send("check_updates", {{"fullVerify", "yes"}}));
    ASSERT_TRUE(bad.contains("error")) << bad.dump();
    EXPECT_TRUE(bad["error"].is_string());
    EXPECT_NE(bad["error"].get<std::string>().find("fullVerify"), std::string::npos);
}

}  // namespace
}  // namespace vaelora
