/*
 * Runs the real host as a child process and checks its line protocol, its language report, its
 * stored settings and its opening of web links. Each test gives the host a temporary folder of its
 * own through environment variables, so nothing is read from or left in the real user's folders.
 * Requests are numbered from 1 within one host, which is why some expected answers contain a fixed
 * id. Where a test checks the exit, it closes the input first, since the end of input is what
 * makes the host finish.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/build_config.hpp"
#include "support/host_process.hpp"
#include "support/paths.hpp"

namespace vaelora {
namespace {

using namespace std::chrono_literals;
using test::HostProcess;

// Comes back in the error report, after base_url=. Names under .test are reserved for testing.
constexpr const char* CONTENT_URL = "https://content.example.test/vaelora";

// A host whose per-user folder and install location lie in `dir`, with no language configured.
HostProcess::Options host_in(const test::TempDir& dir,
                             std::map<std::string, std::optional<std::string>> env = {}) {
    HostProcess::Options options;
    options.args = {"--content-url", CONTENT_URL};
    // An empty optional asks for the variable to be absent, so the language of whoever runs the
    // tests cannot change a result.
    options.env = {{"XDG_DATA_HOME", (dir.path() / "data").string()},
                   {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                   {"VAELORA_INSTALL_DIR", (dir.path() / "install").string()},
                   {"LANGUAGE", std::nullopt},
                   {"LC_ALL", std::nullopt},
                   {"LC_MESSAGES", std::nullopt},
                   {"LANG", std::nullopt}};
    // Applied last so that a test's own values win: passing LANG as "fr_FR.UTF-8" replaces the
    // absent LANG set above.
    for (auto& [name, value] : env) {
        options.env[name] = std::move(value);
    }
    return options;
}

// Every line the host writes until its output ends.
std::vector<Json> read_to_end(HostProcess& host) {
    std::vector<Json> lines;
    // Close the host's input before calling this: a host still waiting for requests would hold the
    // loop until the 30 seconds ran out.
    while (auto line = host.next_line(30s)) {
        lines.push_back(std::move(*line));
    }
    return lines;
}

TEST(Host, AnswersEveryLineOnceAndExitsWhenInputEnds) {
    test::TempDir dir;
    HostProcess host(host_in(dir));
    host.send_raw(R"({"id": 1, "cmd": "get_sound"})");
    host.send_raw(R"({"id": 2, "cmd": "game_is_running", "args": {}})");
    host.send_raw(R"({"id": 3, "cmd": "set_sound", "args": {"enabled": true}})");
    host.send_raw(R"({"id": 4, "cmd": "play_intro"})");
    host.send_raw("this is not json");
    host.send_raw(R"({"id": 5, "cmd": "cancel_download", "args": null})");
    // The page's bridge numbers its requests 1, 2, ...: any other id is refused as the window refuses it.
    for (const char* id : {R"("6")", "-1", "1.5"}) {
        host.send_raw(std::string(R"({"id": )") + id + R"(, "cmd": "cancel_download"})");
    }
    host.close_input();
    const std::vector<Json> lines = read_to_end(host);
    EXPECT_EQ(host.wait_exit(30s), 0);

    std::map<std::string, Json> answers;
    std::vector<std::string> order;
    for (const auto& line : lines) {
        const std::string id = line["id"].dump();
        // Only real ids must be unique. Null may repeat, because every unreadable line is answered
        // under it.
        EXPECT_FALSE(id != "null" && answers.contains(id)) << "answered twice: " << line.dump();
        answers[id] = line;
        order.push_back(id);
    }
    // Nine lines went in: ids 1 to 5 give one answer each, and the unparsable text and the three
    // refused ids give four under null. The map keeps a single null entry, so the total has to be
    // checked on the list.
    EXPECT_EQ(lines.size(), 9U);
    EXPECT_EQ(answers["1"], (Json{{"id", 1}, {"ok", {{"enabled", true}, {"volume", 0.5}}}}));
    EXPECT_EQ(answers["2"], (Json{{"id", 2}, {"ok", false}}));
    EXPECT_EQ(
        answers["3"],
        (Json{{"id", 3},
              {"error", "invalid args `volume` for command `set_sound`: missing required key volume"}}));
    EXPECT_EQ(answers["4"], (Json{{"id", 4}, {"error", "command play_intro not found"}}));
    EXPECT_EQ(answers["5"], (Json{{"id", 5}, {"ok", nullptr}}));
    // Quick commands and unreadable lines are answered in the order they were read.
    std::vector<std::string> quick;
    // The answers to the two sound commands, 1 and 3, may fall anywhere among the others, so they
    // are left out before the order is compared.
    for (const auto& id : order) {
        if (id != "1" && id != "3") {
            quick.push_back(id);
        }
    }
    EXPECT_EQ(quick, (std::vector<std::string>{"2", "4", "null", "5", "null", "null", "null"}));
    // Each null answer replaced the one before it in the map, so this is the answer to the last
    // line sent, the one with id 1.5.
    EXPECT_EQ(answers["null"],
              (Json{{"id", nullptr}, {"error", "unreadable request: `id` must be a whole number from 0"}}));
    // The rejected setter wrote nothing.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "vaelora"));
}

TEST(Host, ReportsTheSystemLanguageOrItsAbsence) {
    struct Case {
        std::optional<std::string> lang;
        const char* os_locale;
        const char* report_locale;
    };
    // With LANG unset or C there is no language to report: get_os_locale falls back to "en" while
    // the error report says "unknown". For fr_FR.UTF-8 the encoding is dropped and the underscore
    // becomes a hyphen, giving fr-FR in both.
    const Case cases[] = {
        {std::nullopt, "en", "unknown"}, {"C.UTF-8", "en", "unknown"}, {"fr_FR.UTF-8", "fr-FR", "fr-FR"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang.value_or("(unset)"));
        test::TempDir dir;
        HostProcess host(host_in(dir, {{"LANG", c.lang}}));
        EXPECT_EQ(host.wait_answer(host.send("get_os_locale"))["ok"], c.os_locale);
        EXPECT_EQ(host.wait_answer(host.send("get_error_report"))["ok"],
                  "Launcher v" + std::string(LAUNCHER_VERSION) + " | " + std::string(OS_NAME) + "-" +
                      std::string(ARCH_NAME) + " | locale=" + c.report_locale + " | base_url=" + CONTENT_URL);
    }
}

TEST(Host, SettingsAndStateLiveInThePerUserFolderAcrossRuns) {
    test::TempDir dir;
    const auto storage = dir.path() / "data" / "vaelora" / "Launcher" / "data";
    {
        // The block ends the first host before the file is examined, so what the second host
        // answers can only have come from disk.
        HostProcess host(host_in(dir));
        EXPECT_EQ(host.wait_answer(host.send("set_locale", {{"locale", "fr"}}))["ok"], nullptr);
        EXPECT_EQ(host.wait_answer(host.send("set_sound", {{"enabled", false}, {"volume", 1}}))["ok"],
                  nullptr);
        host.close_input();
        EXPECT_EQ(host.wait_exit(30s), 0);
    }
    // Compared byte for byte, which fixes the key order and the indentation. The theme was never
    // set and is written as null; the volume was sent as the integer 1 and is stored as 1.0.
    EXPECT_EQ(test::read_file(storage / "settings.json"),
              "{\n  \"locale\": \"fr\",\n  \"theme\": null,\n  \"sound_enabled\": false,\n  "
              "\"sound_volume\": 1.0\n}");
    dir.write("data/vaelora/Launcher/data/state.json", R"({"version": "1.0.0"})");

    HostProcess host(host_in(dir));
    EXPECT_EQ(host.wait_answer(host.send("get_locale"))["ok"], "fr");
    EXPECT_EQ(host.wait_answer(host.send("get_theme"))["ok"], nullptr);
    EXPECT_EQ(host.wait_answer(host.send("get_sound"))["ok"], (Json{{"enabled", false}, {"volume", 1.0}}));
    EXPECT_EQ(host.wait_answer(host.send("reset_local_state"))["ok"], nullptr);
    // The reset removes the state file alone; the settings beside it have to survive.
    EXPECT_FALSE(std::filesystem::exists(storage / "state.json"));
    EXPECT_EQ(std::filesystem::directory_iterator(storage)->path().filename(), "settings.json");
}

// A download limit the launcher cannot use, written by hand or by another tool, reads as no limit; the
// language, theme and sound beside it stay the player's.
TEST(Host, AnUnusableDownloadLimitInTheFileLosesNoOtherSetting) {
    test::TempDir dir;
    HostProcess host(host_in(dir));
    // Zero, a negative, a fraction, a text, and 2 to the power of 64, one more than an unsigned
    // 64-bit integer can hold. One host serves all five, so each rewrite counts only if the file
    // is read at the time of the request.
    for (const char* limit : {"0", "-5", "1.5", R"("fast")", "18446744073709551616"}) {
        SCOPED_TRACE(limit);
        dir.write("data/vaelora/Launcher/data/settings.json",
                  std::string(
                      R"({"locale": "de", "theme": "dark", "sound_enabled": false, "sound_volume": 0.25, )") +
                      R"("download_limit": )" + limit + "}");
        EXPECT_EQ(host.wait_answer(host.send("get_download_limit"))["ok"], nullptr);
        EXPECT_EQ(host.wait_answer(host.send("get_locale"))["ok"], "de");
        EXPECT_EQ(host.wait_answer(host.send("get_theme"))["ok"], "dark");
        EXPECT_EQ(host.wait_answer(host.send("get_sound"))["ok"],
                  (Json{{"enabled", false}, {"volume", 0.25}}));
    }
}

TEST(Host, OpenUrlStartsTheSystemOpenerForWebLinksOnly) {
    test::TempDir dir;
    const auto record = dir.path() / "opened.txt";
    // Takes the place of the system opener. It writes to both of its output streams so that a leak
    // into the host's own output would show, and it appends to the record, so a second start would
    // make the record longer than the link. It needs just shell builtins, because PATH will hold
    // nothing but this folder.
    const auto opener = dir.write(
        "bin/xdg-open",
        "#!/bin/sh\necho \"opening $1\"\necho \"warning\" >&2\nprintf '%s' \"$1\" >> \"$VAELORA_OPENED\"\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    {
        HostProcess host(
            host_in(dir, {{"PATH", (dir.path() / "bin").string()}, {"VAELORA_OPENED", record.string()}}));
        Json refused = host.wait_answer(host.send("open_url", {{"url", "file:///etc/passwd"}}));
        EXPECT_EQ(refused["error"]["code"], "OTHER");
        // The ampersand and the quotes would be split or stripped if the link passed through a
        // shell; it must arrive as one unchanged argument.
        const std::string link = "https://community.example.test/news?a=1&b='2'";
        EXPECT_EQ(host.wait_answer(host.send("open_url", {{"url", link}})),
                  (Json{{"id", 2}, {"ok", nullptr}}));
        // The answer to open_url does not wait for the opener to finish, so the record is polled
        // for up to 20 seconds.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (test::read_file(record).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(test::read_file(record), link);
        host.close_input();
        // The host's output carries the protocol, so the opener's "opening" line must not turn up
        // in it.
        EXPECT_TRUE(read_to_end(host).empty());
        EXPECT_EQ(host.wait_exit(30s), 0);
    }
    // This folder is never created, so the search for xdg-open fails and the system's error text
    // ends up in the message.
    HostProcess host(host_in(dir, {{"PATH", (dir.path() / "empty").string()}}));
    EXPECT_EQ(host.wait_answer(host.send("open_url", {{"url", "https://example.test"}})),
              (Json{{"id", 1},
                    {"error",
                     {{"code", "OTHER"},
                      {"message", "cannot start xdg-open: No such file or directory"},
                      {"data", nullptr}}}}));
}

}  // namespace
}  // namespace vaelora
