/*
 * Drives the host's game commands against a fake game program, taking one install folder from
 * empty to a game that has run twice. A .conf file beside the game steers each run and is
 * rewritten between them. Events are counted from the host's start, so the second run's exit is
 * asked for as number two.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/build_config.hpp"
#include "support/host_process.hpp"
#include "support/paths.hpp"

namespace vaelora {
namespace {

namespace fs = std::filesystem;

// A refused command is recorded as a failure without ending the test; the text returned in its
// place then fails the caller's comparison as well.
Json ok(test::HostProcess& host, const std::string& cmd) {
    Json answer = host.wait_answer(host.send(cmd));
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer.value("ok", Json("no answer"));
}

Json error(test::HostProcess& host, const std::string& cmd) {
    Json answer = host.wait_answer(host.send(cmd));
    EXPECT_TRUE(answer.contains("error")) << answer.dump();
    return answer.value("error", Json("no error"));
}

// The payload of the n-th event called `name` (from 1), whether it came before an answer or comes later.
Json nth_event(test::HostProcess& host, const std::string& name, std::size_t n) {
    while (host.events_named(name).size() < n) {
        // The payload of game-started is null, so a null here does not prove that nothing came;
        // the count, taken again, decides.
        if (host.wait_event(name).is_null() && host.events_named(name).size() < n) {
            return "no event";
        }
    }
    return host.events_named(name)[n - 1];
}

TEST(LaunchGameThroughTheHost, StartsWatchesAndReportsTheGame) {
    test::TempDir install;
    const fs::path data = install.path() / "Game" / "data";
    const fs::path game = data / std::string(GAME_EXECUTABLE_NAME);
    test::HostProcess host({.args = {}, .env = {{"VAELORA_INSTALL_DIR", install.path().string()}}});

    EXPECT_EQ(ok(host, "game_is_running"), false);
    Json missing = error(host, "launch_game");
    EXPECT_EQ(missing["code"], "GAME_NOT_FOUND");
    EXPECT_EQ(missing["data"]["path"], game.string());

    // As a download leaves it: no execute permission.
    fs::create_directories(data);
    fs::copy_file(test::test_program("fake_game"), game);
    fs::permissions(game, fs::perms::owner_read | fs::perms::owner_write);
    // The game waits for this file, which keeps it running through the checks below; a quick exit
    // could otherwise beat them.
    const fs::path release = install.path() / "release";
    std::ofstream(game.string() + ".conf") << "cwd_file=" << (install.path() / "cwd").string()
                                           << "\nwait_for=" << release.string() << "\nexit=3\n";

    EXPECT_EQ(ok(host, "launch_game"), nullptr);
    EXPECT_EQ(nth_event(host, "game-started", 1), nullptr);
    EXPECT_EQ(ok(host, "game_is_running"), true);
    EXPECT_EQ(error(host, "launch_game")["code"], "GAME_ALREADY_RUNNING");

    std::ofstream(release.string()) << "go";
    EXPECT_EQ(nth_event(host, "game-exited", 1), 3);
    EXPECT_EQ(ok(host, "game_is_running"), false);
    // A process sees its working directory with symbolic links resolved, and the temporary folder
    // may lie behind one, hence the canonical path.
    EXPECT_EQ(test::read_file(install.path() / "cwd"), fs::canonical(data).string());

    // Another run, ended by a signal.
    std::ofstream(game.string() + ".conf") << "signal=15";
    EXPECT_EQ(ok(host, "launch_game"), nullptr);
    // A death by signal is reported as a shell does it, 128 plus the signal number: 143 here.
    EXPECT_EQ(nth_event(host, "game-exited", 2), 128 + 15);
    // Two of each for two runs: the launches refused before and during the first run added no
    // events.
    EXPECT_EQ(host.events_named("game-started").size(), 2U);
    EXPECT_EQ(host.events_named("game-exited").size(), 2U);

    host.close_input();
    EXPECT_EQ(host.wait_exit(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace vaelora
