// launcher-host.exe under wine against nginx on loopback: the update check, downloads with resume, the stale
// cleanup, the game and the installer as real Windows child processes, the install location rules and the
// interface language, with file and folder names beyond ASCII throughout.

#include <gtest/gtest.h>

#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "catalogue/chunk_index.hpp"
#include "support/content.hpp"
#include "support/host_process.hpp"
#include "support/paths.hpp"
#include "windows_paths.hpp"

namespace vaelora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::pattern;
using test::sha256_of;
using test::TempDir;
using test::utf8;
using test::utf8_path;
using WindowsHost = test::HostProcess;

// Names in three scripts, as the manifest and the server carry them (UTF-8).
const std::string JAPANESE =
    "\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF/\xE5\x9C\xB0\xE5\x9B\xB3.pak";  // データ/地図.pak
const std::string GREEK =
    "\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC.txt";  // ελληνικά.txt
const std::string FOLDER_NAME =
    "Spiel \xC3\x9C\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0 \xCE\xA9";  // Spiel Üゲーム Ω

fs::path server_dir() {
    const char* dir = std::getenv("VAELORA_WINDOWS_SERVER");
    if (dir == nullptr) {
        throw std::runtime_error("VAELORA_WINDOWS_SERVER is not set (run the suite through CTest)");
    }
    return test::from_unix(dir);
}

std::string read_text(const fs::path& path) {
    return test::read_file(path);
}

fs::path host_program() {
    return test::bin_dir() / "launcher-host.exe";
}

fs::path known_folder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    fs::path folder;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &raw))) {
        folder = raw;
    }
    CoTaskMemFree(raw);
    return folder;
}

// The result of an answer; a rejection fails the test with the error it carries.
Json ok(const Json& answer) {
    if (!answer.is_object() || !answer.contains("ok")) {
        ADD_FAILURE() << "expected a result, got " << answer.dump();
        return "no result";
    }
    return answer.at("ok");
}

using Files = std::vector<std::pair<std::string, std::string>>;

class WindowsHostSuite : public ::testing::Test {
  protected:
    TempDir scratch;
    fs::path install;

    void SetUp() override {
        install = scratch.path() / utf8_path(FOLDER_NAME);
        fs::create_directories(install);
        m_site = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    // The server's HTTP port, or its HTTPS port from "https_port".
    static std::string port(const char* file = "port") {
        std::string text = read_text(server_dir() / file);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }
    // The content base of this test's own folder on the server; "throttled-" folders are served slowly.
    std::string base_url() const { return "http://127.0.0.1:" + port() + "/" + m_site; }
    // By name: libcurl's Schannel check of a server against a CA file matches host names, not addresses.
    std::string https_url() const { return "https://localhost:" + port("https_port") + "/" + m_site; }
    fs::path site_root() const { return server_dir() / "www" / utf8_path(m_site); }
    void use_throttled_site() { m_site = "throttled-" + m_site; }

    // A release on the server: the files, the manifest and the version file.
    static Json entry(const std::string& path, const std::string& bytes) {
        return {{"path", path}, {"size", bytes.size()}, {"sha256", sha256_of(bytes)}};
    }
    void publish(const std::string& version, const Files& files) const {
        Json entries = Json::array();
        for (const auto& [path, bytes] : files) {
            write(site_root() / "windows" / "data" / utf8_path(path), bytes);
            entries.push_back(entry(path, bytes));
        }
        const Json manifest = {{"version", version},
                               {"generated_at", "2026-01-01T00:00:00+00:00"},
                               {"hash", "-"},
                               {"files", entries}};
        write(site_root() / "windows" / "manifest.json", manifest.dump());
        write(site_root() / "windows" / "version.txt", version + "\n");
    }
    static void write(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    fs::path data() const { return install / "Game" / "data"; }

    std::unique_ptr<WindowsHost> host(std::map<std::string, std::optional<std::string>> env = {},
                                      const fs::path& program = host_program()) const {
        return host_with_args({"--content-url", base_url()}, std::move(env), program);
    }
    std::unique_ptr<WindowsHost> host_with_args(std::vector<std::string> args,
                                                std::map<std::string, std::optional<std::string>> env = {},
                                                const fs::path& program = host_program()) const {
        env.try_emplace("VAELORA_INSTALL_DIR", utf8(install));
        return std::make_unique<WindowsHost>(
            WindowsHost::Options{.args = std::move(args), .env = std::move(env), .program = program});
    }

    static Json download_request(const Json& check) {
        return {{"files", check["files_to_download"]},
                {"manifestPaths", check["manifest_paths"]},
                {"version", check["remote_version"]}};
    }
    // check_updates, then start_download of what it listed, to "download-complete".
    static Json update(WindowsHost& h, bool full_verify = false) {
        Json check = ok(h.wait_answer(h.send("check_updates", {{"fullVerify", full_verify}})));
        EXPECT_TRUE(check.is_object()) << check;
        EXPECT_EQ(ok(h.wait_answer(h.send("start_download", download_request(check)))), nullptr);
        h.wait_event("download-complete");
        return check;
    }

    std::vector<std::string> access_log() const {
        std::istringstream lines(read_text(server_dir() / "logs" / "access.log"));
        std::vector<std::string> mine;
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" /" + m_site + "/") != std::string::npos) {
                mine.push_back(line);
            }
        }
        return mine;
    }

  private:
    std::string m_site;
};

std::vector<std::string> paths_of(const Json& files) {
    std::vector<std::string> paths;
    for (const auto& file : files) {
        paths.push_back(file["path"]);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST_F(WindowsHostSuite, ChecksFullAndQuickAndInstallsNamesInEveryScriptIntoANonAsciiFolder) {
    const Files release = {
        {JAPANESE, pattern(70000, 1)}, {GREEK, pattern(3000, 2)}, {"plain/a.bin", pattern(10, 3)}};
    publish("1", release);
    auto h = host();

    Json first = update(*h);
    EXPECT_EQ(first["up_to_date"], false);
    EXPECT_EQ(first["total_bytes"], 73010);
    EXPECT_EQ(paths_of(first["files_to_download"]),
              (std::vector<std::string>{"plain/a.bin", GREEK, JAPANESE}));
    for (const auto& [path, bytes] : release) {
        EXPECT_EQ(read_text(data() / utf8_path(path)), bytes) << path;
    }

    // Installed and current: the quick check compares sizes, the full one digests.
    Json quick = h->wait_answer(h->send("check_updates", {{"fullVerify", false}}))["ok"];
    EXPECT_EQ(quick["local_version"], "1");
    EXPECT_EQ(quick["files_to_download"], Json::array());
    // Same size, other bytes: only the full check sees it.
    write(data() / utf8_path(JAPANESE), pattern(70000, 9));
    quick = h->wait_answer(h->send("check_updates", {{"fullVerify", false}}))["ok"];
    EXPECT_EQ(quick["files_to_download"], Json::array());
    Json full = h->wait_answer(h->send("check_updates", {{"fullVerify", true}}))["ok"];
    EXPECT_EQ(paths_of(full["files_to_download"]), std::vector<std::string>{JAPANESE});
    EXPECT_FALSE(h->events_named("verify-progress").empty());

    // The names went out percent-encoded, byte by byte.
    bool encoded = false;
    for (const auto& line : access_log()) {
        encoded = encoded ||
                  line.find("/data/%E3%83%87%E3%83%BC%E3%82%BF/%E5%9C%B0%E5%9B%B3.pak") != std::string::npos;
    }
    EXPECT_TRUE(encoded);
}

// Schannel trusts the system's store; an authority of the player's own comes in through --ca-file, beside it,
// and a server that no trusted authority signed is refused. (Without a CA file Schannel checks the server
// against the system's store by itself; wine's Schannel skips that check, so that case needs real Windows.)
TEST_F(WindowsHostSuite, HttpsTrustsTheExtraCaFileBesideTheSystemStore) {
    const Files release = {{"a.bin", pattern(5000, 1)}, {"b/" + GREEK, pattern(300, 2)}};
    publish("1", release);

    // An unrelated authority: a TLS failure, and nothing is installed.
    {
        auto untrusting = host_with_args(
            {"--content-url", https_url(), "--ca-file", utf8(server_dir() / "tls" / "other-ca.pem")});
        const Json refused =
            untrusting->wait_answer(untrusting->send("check_updates", {{"fullVerify", false}}));
        ASSERT_TRUE(refused.contains("error")) << refused.dump();
        EXPECT_EQ(refused["error"]["code"], "NETWORK_TLS") << refused.dump();
    }
    EXPECT_FALSE(fs::exists(data() / "a.bin"));

    // A CA file with no certificate in it is refused at start-up, not taken as "trust the system only".
    const fs::path not_pem = scratch.path() / "not-a-ca.pem";
    write(not_pem, "no certificate here\n");
    auto refused_start = host_with_args({"--content-url", https_url(), "--ca-file", utf8(not_pem)});
    EXPECT_NE(refused_start->wait_exit(std::chrono::seconds(60)).value_or(0), 0);

    // The server's authority, in a file named outside the narrow code page: the argument reaches the host
    // intact, and the release installs over HTTPS.
    const fs::path ca_file = scratch.path() / utf8_path("Autorit\xC3\xA4t \xCE\xA9 " + GREEK + ".pem");
    write(ca_file, read_text(server_dir() / "tls" / "ca.pem"));
    auto h = host_with_args({"--content-url", https_url(), "--ca-file", utf8(ca_file)});
    const Json check = update(*h);
    EXPECT_EQ(paths_of(check["files_to_download"]), (std::vector<std::string>{"a.bin", "b/" + GREEK}));
    for (const auto& [path, bytes] : release) {
        EXPECT_EQ(read_text(data() / utf8_path(path)), bytes) << path;
    }
}

// The publisher's folders named outside the narrow code page, and what it publishes installs.
TEST_F(WindowsHostSuite, PublisherTakesNonAsciiFolderNamesFromItsArguments) {
    const fs::path input = scratch.path() / utf8_path("Eingabe " + FOLDER_NAME);
    write(input / "Vaelora.exe", pattern(100, 1));
    write(input / utf8_path(JAPANESE), pattern(2000, 2));
    test::ChildProcess publisher(
        test::ChildProcess::Options{.program = "vaelora-publish.exe",
                                    .args = {"--input", utf8(input), "--version", "3", "--out",
                                             utf8(site_root()), "--platform", "windows"},
                                    .env = {},
                                    .collect_errors = false});
    ASSERT_EQ(publisher.wait_exit(std::chrono::seconds(120)), 0);

    auto h = host();
    const Json check = update(*h);
    EXPECT_EQ(check["remote_version"], "3");
    EXPECT_EQ(read_text(data() / utf8_path(JAPANESE)), pattern(2000, 2));
    EXPECT_EQ(read_text(data() / "Vaelora.exe"), pattern(100, 1));
}

TEST_F(WindowsHostSuite, ATransferCutOffMidwayResumesByRangeInTheNextJob) {
    use_throttled_site();
    const std::string big = pattern(6 << 20, 4);
    publish("2", {{"big/" + GREEK, big}});
    const fs::path partial =
        data() / "big" / utf8_path("\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC.dl.tmp");
    {
        auto h = host();
        Json check = h->wait_answer(h->send("check_updates"))["ok"];
        EXPECT_EQ(ok(h->wait_answer(h->send("start_download", download_request(check)))), nullptr);
        for (int i = 0; i < 1500; ++i) {
            std::error_code ec;
            if (fs::file_size(partial, ec) >= (1U << 20) && !ec) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        // The connection drops with the process.
        h->kill();
        EXPECT_EQ(h->wait_exit(30s), 137);
    }
    const std::uintmax_t kept = fs::file_size(partial);
    ASSERT_GE(kept, 1U << 20);
    ASSERT_LT(kept, big.size());

    auto h = host();
    update(*h);
    EXPECT_EQ(sha256_of(read_text(data() / "big" / utf8_path(GREEK))), sha256_of(big));
    EXPECT_FALSE(fs::exists(partial));
    const auto log = access_log();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("range=bytes=" + std::to_string(kept) + "-"), std::string::npos) << log.back();
    EXPECT_NE(log.back().find("206 GET"), std::string::npos) << log.back();
}

// A pack with a few bytes changed is rebuilt from its old copy through a Windows file handle: the index and
// the changed chunk's range are all that crosses the wire.
TEST_F(WindowsHostSuite, AChangedPackIsRebuiltFromItsOldCopyByRanges) {
    const std::string path = "packs/" + GREEK;
    std::string pack = pattern(CHUNK_INDEX_MIN_FILE_SIZE + (1 << 20), 8);
    publish("1", {{path, pack}});
    {
        auto h = host();
        update(*h);
    }
    pack.replace(5 << 20, 4096, pattern(4096, 9));
    publish("2", {{path, pack}});
    const std::string sha = sha256_of(pack);
    write(site_root() / "windows" / utf8_path(chunk_index_name(sha)),
          write_chunk_index({pack.size(), *digest_from_hex(sha), chunker_parameters(),
                             chunk_bytes(std::as_bytes(std::span(pack.data(), pack.size())))}));
    const std::size_t before = access_log().size();

    auto h = host();
    update(*h);
    EXPECT_EQ(sha256_of(read_text(data() / utf8_path(path))), sha);
    std::uint64_t data_bytes = 0;
    int ranges = 0;
    const auto log = access_log();
    for (std::size_t i = before; i < log.size(); ++i) {
        if (log[i].find("/data/") != std::string::npos) {
            EXPECT_NE(log[i].find("206 GET"), std::string::npos) << log[i];
            ++ranges;
            const auto sent = log[i].find(" sent=");
            data_bytes += std::stoull(log[i].substr(sent + 6));
        }
    }
    EXPECT_GE(ranges, 1);
    EXPECT_LE(data_bytes, 2 * CHUNK_MAX_SIZE);
}

// Holds a file open for reading while refusing others the right to write it, as a virus scanner or an
// indexer may; closed with the object.
class HeldOpen {
  public:
    explicit HeldOpen(const fs::path& path)
        : m_handle(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~HeldOpen() {
        if (m_handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(m_handle);
        }
    }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    [[nodiscard]] bool held() const { return m_handle != INVALID_HANDLE_VALUE; }

  private:
    HANDLE m_handle;
};

// Waits until `path` is in place (renamed there by a finished transfer).
bool wait_for_file(const fs::path& path) {
    for (int i = 0; i < 1500; ++i) {
        std::error_code ec;
        if (fs::exists(path, ec)) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Every file is forced to the disk through its own handle when it is complete, so neither a file finished
// by an earlier, paused job nor one that another program holds open by the end of the job stands between
// a complete download and its recorded version.
TEST_F(WindowsHostSuite, FilesHeldOpenByOthersOrFinishedBeforeAPauseDoNotFailTheJob) {
    use_throttled_site();
    publish("2", {{"a.bin", pattern(1000, 6)}, {"big.bin", pattern(3 << 20, 7)}});
    auto h = host();
    Json check = ok(h->wait_answer(h->send("check_updates")));
    EXPECT_EQ(ok(h->wait_answer(h->send("start_download", download_request(check)))), nullptr);
    ASSERT_TRUE(wait_for_file(data() / "a.bin"));
    HeldOpen earlier(data() / "a.bin");
    ASSERT_TRUE(earlier.held());
    EXPECT_EQ(ok(h->wait_answer(h->send("cancel_download"))), nullptr);
    EXPECT_EQ(h->wait_event("download-error")["code"], "DOWNLOAD_FAILURES");

    // Resumed: only the big file is left; the earlier file is still held.
    Json resumed = update(*h);
    EXPECT_EQ(paths_of(resumed["files_to_download"]), std::vector<std::string>{"big.bin"});
    EXPECT_EQ(h->events_named("download-error").size(), 1U);

    // A file of this very job held by another program once it is in place.
    publish("3", {{"a.bin", pattern(1000, 6)},
                  {"big.bin", pattern(3 << 20, 7)},
                  {"c.bin", pattern(900, 8)},
                  {"big2.bin", pattern(3 << 20, 9)}});
    check = ok(h->wait_answer(h->send("check_updates")));
    EXPECT_EQ(ok(h->wait_answer(h->send("start_download", download_request(check)))), nullptr);
    ASSERT_TRUE(wait_for_file(data() / "c.bin"));
    HeldOpen current(data() / "c.bin");
    ASSERT_TRUE(current.held());
    h->wait_event("download-complete");
    EXPECT_EQ(h->events_named("download-error").size(), 1U) << h->events_named("download-error").back();
    Json again = ok(h->wait_answer(h->send("check_updates")));
    EXPECT_EQ(again["local_version"], "3");
    EXPECT_EQ(again["up_to_date"], true);
}

TEST_F(WindowsHostSuite, StaleCleanupRemovesUnlistedFilesAndKeepsOnesDifferingOnlyInCase) {
    publish("1", {{"Maps/Level.pak", pattern(100, 1)}, {"old/" + GREEK, pattern(50, 2)}});
    auto h = host();
    update(*h);
    ASSERT_TRUE(fs::exists(data() / "old" / utf8_path(GREEK)));

    // The next release drops the Greek file and names the level in other letter case than the disk has.
    publish("2", {{"maps/LEVEL.pak", pattern(100, 1)}, {JAPANESE, pattern(60, 3)}});
    Json check = update(*h);
    EXPECT_EQ(paths_of(check["files_to_download"]), std::vector<std::string>{JAPANESE});
    EXPECT_FALSE(fs::exists(data() / "old" / utf8_path(GREEK)));
    EXPECT_EQ(read_text(data() / "Maps" / "Level.pak"), pattern(100, 1));

    // Up to date: the check itself cleans up, and still counts the differently cased file present.
    write(data() / utf8_path("\xE6\x9D\xA1.tmp"), "left over");  // 条.tmp
    Json again = h->wait_answer(h->send("check_updates", {{"fullVerify", true}}))["ok"];
    EXPECT_EQ(again["up_to_date"], true);
    EXPECT_EQ(again["files_to_download"], Json::array());
    EXPECT_FALSE(fs::exists(data() / utf8_path("\xE6\x9D\xA1.tmp")));
    EXPECT_TRUE(fs::exists(data() / "Maps" / "Level.pak"));
}

TEST_F(WindowsHostSuite, LaunchesTheGameInItsFolderAndReportsItsExitCode) {
    auto h = host();
    Json missing = h->wait_answer(h->send("launch_game"));
    EXPECT_EQ(missing["error"]["code"], "GAME_NOT_FOUND");
    EXPECT_EQ(missing["error"]["data"]["path"], utf8(data() / "Vaelora.exe"));

    fs::create_directories(data());
    fs::copy_file(test::test_program("fake_game.exe"), data() / "Vaelora.exe");
    struct Case {
        std::string settings;
        int reported;
    };
    // A status with the highest bit set (an access violation) is reported as a negative number.
    const std::vector<Case> cases = {{"exit=3", 3}, {"exit=0", 0}, {"exit=3221225477", -1073741819}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        const fs::path cwd_file = scratch.path() / "cwd.txt";
        write(data() / "Vaelora.exe.conf",
              "cwd_file=" + utf8(cwd_file) + "\nwait_for=" + utf8(scratch.path() / "go") + "\n" + c.settings);
        EXPECT_EQ(ok(h->wait_answer(h->send("launch_game"))), nullptr);
        h->wait_event("game-started");
        EXPECT_EQ(h->wait_answer(h->send("game_is_running"))["ok"], true);
        EXPECT_EQ(h->wait_answer(h->send("launch_game"))["error"]["code"], "GAME_ALREADY_RUNNING");
        write(scratch.path() / "go", "");
        EXPECT_EQ(h->wait_event("game-exited"), c.reported);
        EXPECT_EQ(h->wait_answer(h->send("game_is_running"))["ok"], false);
        EXPECT_EQ(read_text(cwd_file), utf8(data()));
        fs::remove(scratch.path() / "go");
    }
}

TEST_F(WindowsHostSuite, DownloadsTheInstallerUnderItsNonAsciiNameStartsItAndExits) {
    const std::string installer = read_text(test::test_program("fake_installer.exe"));
    const std::string name = "Setup-\xCE\xA9mega-1.2.exe";  // Setup-Ωmega-1.2.exe
    write(site_root() / "launcher" / utf8_path(name), installer);
    const Json info = {{"version", "1.2"},
                       {"installer_url", base_url() + "/launcher/" + name},
                       {"installer_sha256", sha256_of(installer)},
                       {"released_at", "2026-01-01"},
                       {"notes", nullptr}};
    write(site_root() / "launcher-updates" / "windows" / "latest.json", info.dump());
    const fs::path temp = scratch.path() / "temp";
    fs::create_directories(temp);
    const fs::path record = scratch.path() / utf8_path("ran \xE2\x9C\x93.txt");

    auto h =
        host({{"TEMP", utf8(temp)}, {"TMP", utf8(temp)}, {"VAELORA_FAKE_INSTALLER_RECORD", utf8(record)}});
    Json offered = h->wait_answer(h->send("check_launcher_update"))["ok"];
    ASSERT_EQ(offered["version"], "1.2");
    EXPECT_EQ(ok(h->wait_answer(h->send("install_launcher_update", {{"info", offered}}))), nullptr);
    EXPECT_EQ(h->wait_exit(60s), 0);
    EXPECT_TRUE(read_text(temp / utf8_path(name)) == installer) << "the installer was not saved whole";
    for (int i = 0; i < 500 && !fs::exists(record); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(read_text(record).rfind("ran in ", 0), 0U) << read_text(record);
}

TEST_F(WindowsHostSuite, InstallLocationFollowsTheVariableTheExecutablesFolderOrTheLocalAppData) {
    publish("1", {{"a.bin", pattern(10, 1)}});
    const fs::path local_profile = known_folder(FOLDERID_LocalAppData) / "vaelora" / "Launcher" / "data";
    ASSERT_FALSE(local_profile.parent_path().parent_path().empty());
    struct Case {
        const char* name;
        fs::path folder;  // where the host's executable lies
        fs::path expected;
    };
    const fs::path root = scratch.path() / utf8_path("proj \xCE\xB2");
    const std::vector<Case> cases = {
        // A folder named "target" as the last component is no development tree.
        {"folder named target", root / "target", root / "target"},
        {"development tree, debug", root / "target" / "debug", local_profile},
        {"development tree, upper-case", root / "TARGET" / "Release", local_profile},
        {"plain folder", root / utf8_path("\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0"),
         root / utf8_path("\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.folder);
        fs::copy_file(host_program(), c.folder / "launcher-host.exe", fs::copy_options::overwrite_existing);
        std::error_code ec;
        fs::remove_all(local_profile.parent_path().parent_path(), ec);
        {
            auto h = host({{"VAELORA_INSTALL_DIR", std::nullopt}}, c.folder / "launcher-host.exe");
            update(*h);
        }
        EXPECT_EQ(read_text(c.expected / "Game" / "data" / "a.bin"), pattern(10, 1));
        fs::remove_all(local_profile.parent_path().parent_path(), ec);
    }
    // The variable wins, and names a folder in any script.
    auto h = host();
    update(*h);
    EXPECT_EQ(read_text(install / "Game" / "data" / "a.bin"), pattern(10, 1));
}

// Wine takes the user's languages from the locale it was started in, not from the environment a Windows
// parent hands its child; CTest runs this test once per locale with VAELORA_EXPECTED_LANGUAGE set.
TEST_F(WindowsHostSuite, InterfaceLanguageComesFromTheUsersPreferredLanguages) {
    const char* expected = std::getenv("VAELORA_EXPECTED_LANGUAGE");
    if (expected == nullptr) {
        GTEST_SKIP() << "run by CTest in a given locale (integration.windows.language.*)";
    }
    auto h = host();
    EXPECT_EQ(ok(h->wait_answer(h->send("get_os_locale"))), expected);
    const std::string report = ok(h->wait_answer(h->send("get_error_report")));
    EXPECT_NE(report.find(std::string("windows-x86_64 | locale=") + expected), std::string::npos) << report;
}

}  // namespace
}  // namespace vaelora
