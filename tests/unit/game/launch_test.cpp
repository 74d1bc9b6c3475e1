/*
 * Launches a small fake game through the real launch code and checks what can be seen from
 * outside: events, the shared running flag, and files the game leaves behind. A launch goes from
 * `launch_game` to a started process and a background watcher, which waits for the exit, clears
 * the flag and then reports the code. `Harness` supplies the flag, the event sink and the watcher
 * threads. The spawn tests call the process functions directly, so they have to add the execute
 * permission themselves.
 */
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/thread_start.hpp"
#include "game/launch.hpp"
#include "support/paths.hpp"
#include "support/recording_sink.hpp"
#include "support/thread_starts.hpp"

namespace vaelora {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

using Event = test::RecordedEvent;

// Records events and runs background work on threads joined at the end of the test.
class Harness {
  public:
    // Joining here, before any member is destroyed, keeps the sink and the flag alive for watchers
    // that still use them; a `std::thread` destroyed while joinable would end the program. A game
    // that does not exit therefore blocks the test here.
    ~Harness() {
        for (auto& t : m_threads) {
            t.join();
        }
    }

    game::GameLaunch launch(const fs::path& executable) {
        return game::GameLaunch{
            .executable = executable,
            .running = running,
            .emit = [this](std::string_view name, const Json& payload) { m_sink.emit(name, payload); },
            .run_in_background =
                [this](std::function<void()> work) {
                    // Stands before the thread is made, so a failure a test has asked for strikes
                    // while there is nothing yet to join.
                    check_thread_start();
                    m_threads.emplace_back(std::move(work));
                },
        };
    }

    std::vector<Event> events() const { return m_sink.events(); }

    // Waits until `count` events have arrived; the payload of the last one.
    Json wait_for_events(std::size_t count) {
        EXPECT_TRUE(m_sink.wait_for(count, seconds(60)));
        const auto events = m_sink.events();
        // A failed wait does not stop the test, so a text is returned that equals no exit code,
        // instead of reading past the end of the vector.
        return events.size() >= count ? events[count - 1].payload : Json("time-out");
    }

    SharedFlag running = std::make_shared<std::atomic<bool>>(false);

  private:
    test::RecordingSink m_sink;
    std::vector<std::thread> m_threads;
};

// The fake game copied into `folder` under the game's name, without execute permission, as a download
// leaves it, told what to do by `settings`.
fs::path install_fake_game(const fs::path& folder, const std::string& settings) {
    fs::create_directories(folder);
    const fs::path game = folder / "Vaelora";
    fs::copy_file(test::test_program("fake_game"), game);
    // Sets the mode to exactly 0644, whatever the copied test program had.
    fs::permissions(game, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    // The temporary stream closes at the end of this statement, so the settings are written out
    // before the game can start.
    std::ofstream(game.string() + ".conf") << settings;
    return game;
}

TEST(LaunchGame, RunsInItsFolderRefusesASecondStartAndReportsTheExit) {
    test::TempDir dir;
    const fs::path data = dir.path() / "Game" / "data";
    const fs::path release = dir.path() / "release";
    const fs::path game = install_fake_game(
        data, "cwd_file=" + (dir.path() / "cwd").string() + "\nwait_for=" + release.string() + "\nexit=3\n");
    Harness h;

    // The game waits for the `release` file, so it is still running when the second start is
    // tried.
    ASSERT_TRUE(game::launch_game(h.launch(game)));
    ASSERT_EQ(h.events().size(), 1U);
    EXPECT_EQ(h.events()[0].name, "game-started");
    EXPECT_EQ(h.events()[0].payload, nullptr);
    EXPECT_TRUE(h.running->load());
    EXPECT_NE(fs::status(game).permissions() & fs::perms::owner_exec, fs::perms::none);

    auto second = game::launch_game(h.launch(game));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), LauncherError::game_already_running());
    // The refusal must not clear the flag, which belongs to the first game.
    EXPECT_TRUE(h.running->load());

    std::ofstream(release.string()) << "go";
    EXPECT_EQ(h.wait_for_events(2), 3);
    EXPECT_EQ(h.events()[1].name, "game-exited");
    // Read right after the event, so the flag has to be cleared before `game-exited` is sent; the
    // other order would make this check, and a restart on that event, a race.
    EXPECT_FALSE(h.running->load());
    EXPECT_EQ(test::read_file(dir.path() / "cwd"), fs::canonical(data).string());
    ASSERT_EQ(h.events().size(), 2U);  // the refused start sent nothing

    // Once it has ended, it may be started again.
    ASSERT_TRUE(game::launch_game(h.launch(game)));
    // Events add up over both runs: the second start is the third event and its exit the fourth.
    // The `release` file is still there, so this game does not wait.
    EXPECT_EQ(h.wait_for_events(4), 3);
}

TEST(LaunchGame, ReportsTheExitCodeOrTheEndingSignal) {
    struct Case {
        const char* settings;
        int reported;
    };
    // An ordinary exit is reported as its code, a signal as 128 plus its number: signal 15 gives
    // 143, signal 9 gives 137.
    const std::vector<Case> cases = {
        {"exit=0", 0},           {"exit=255", 255},     {"delay_ms=200;exit=7", 7},
        {"signal=15", 128 + 15}, {"signal=9", 128 + 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        test::TempDir dir;
        Harness h;
        ASSERT_TRUE(game::launch_game(h.launch(install_fake_game(dir.path(), c.settings))));
        EXPECT_EQ(h.wait_for_events(2), c.reported);
        EXPECT_FALSE(h.running->load());
    }
}

TEST(LaunchGame, MissingExecutableIsGameNotFoundWithTheFullPath) {
    test::TempDir dir;
    Harness h;
    // One harness serves both paths: had the first refusal left the flag set, the second would
    // fail as already running instead of not found.
    for (const fs::path& game : {dir.path() / "Game" / "data" / "Vaelora", dir.path() / "Vaelora"}) {
        auto result = game::launch_game(h.launch(game));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), LauncherError::game_not_found(game.string()));
        EXPECT_EQ(result.error().to_json()["data"]["path"], game.string());
    }
    EXPECT_TRUE(h.events().empty());
    EXPECT_FALSE(h.running->load());
}

TEST(LaunchGame, SomethingThatCannotBeStartedIsAnIoErrorAndRunsNoShell) {
    test::TempDir dir;
    const fs::path marker = dir.path() / "shell-ran";
    struct Case {
        const char* name;
        std::function<fs::path()> make;
    };
    // In the first case the comma operator drops the result of `create_directories` and returns
    // the path.
    const std::vector<Case> cases = {
        {"a folder",
         [&] { return fs::create_directories(dir.path() / "a" / "Vaelora"), dir.path() / "a" / "Vaelora"; }},
        // A text without "#!" is no program; starting it must not hand it to a shell instead.
        {"a script without interpreter line",
         [&] { return dir.write("b/Vaelora", "touch " + marker.string() + "\n"); }},
        {"an empty file", [&] { return dir.write("c/Vaelora", ""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto result = game::launch_game(h.launch(c.make()));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ErrorKind::io);
        EXPECT_NE(result.error().message().find("cannot start"), std::string::npos)
            << result.error().message();
        EXPECT_TRUE(h.events().empty());
        EXPECT_FALSE(h.running->load());
    }
    EXPECT_FALSE(fs::exists(marker));
}

// With no thread to watch it, a started game would stay marked running for ever and every later launch
// would be refused: the launch fails with IO instead, starts no game and marks nothing running.
TEST(LaunchGame, AWatcherThatCannotStartFailsTheLaunchAndLeavesNothingRunning) {
    test::TempDir dir;
    const fs::path cwd_file = dir.path() / "cwd";
    const fs::path game =
        install_fake_game(dir.path() / "data", "cwd_file=" + cwd_file.string() + "\nexit=5\n");
    Harness h;
    {
        // Makes the watcher's thread start fail inside `run_in_background`; the block ends this
        // object's life, so that the launch further down gets its thread.
        test::FailedThreadStarts failing(1, 1);
        auto refused = game::launch_game(h.launch(game));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), ErrorKind::io);
        EXPECT_NE(refused.error().message().find("watch"), std::string::npos) << refused.error().message();
    }
    EXPECT_FALSE(h.running->load());
    EXPECT_TRUE(h.events().empty());
    EXPECT_FALSE(fs::exists(cwd_file));  // no game was started

    // Once threads can start again, the game starts as usual.
    ASSERT_TRUE(game::launch_game(h.launch(game)));
    EXPECT_EQ(h.wait_for_events(2), 5);
    EXPECT_FALSE(h.running->load());
    // Shows that the missing file above meant no game had run, since this one does write it.
    EXPECT_TRUE(fs::exists(cwd_file));
}

TEST(WatchGame, AFailedWaitClearsTheFlagAndReportsNull) {
    // Process 1 is not our child, so waiting for it fails.
    platform::Process stranger(1, 1);
    // Starts as true so that the clearing shows. `watch_game` runs on the test's own thread here,
    // so its work is done when it returns.
    std::atomic<bool> running = true;
    test::RecordingSink sink;
    game::watch_game(stranger, running,
                     [&](std::string_view name, const Json& payload) { sink.emit(name, payload); });
    EXPECT_FALSE(running.load());
    const auto events = sink.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].name, "game-exited");
    EXPECT_EQ(events[0].payload, nullptr);
}

TEST(SpawnProcess, RelativeProgramIsFoundFromOurFolderNotTheChilds) {
    test::TempDir dir;
    const fs::path game = install_fake_game(dir.path() / "Game" / "data", "cwd_file=../../cwd;exit=4");
    ASSERT_TRUE(platform::ensure_executable(game));
    const fs::path before = fs::current_path();
    // Changes the folder of the whole process, so it is put back before an ASSERT can leave the
    // test; otherwise later tests could start in a deleted folder.
    fs::current_path(dir.path());
    // Looked up after the switch to the child's folder, the program would be sought at
    // `Game/data/Game/data/Vaelora`, which does not exist.
    auto process = platform::spawn_process(fs::path("Game") / "data" / "Vaelora", fs::path("Game") / "data");
    fs::current_path(before);
    ASSERT_TRUE(process) << process.error().message();
    EXPECT_EQ(process->wait(), 4);
    EXPECT_EQ(test::read_file(dir.path() / "cwd"), fs::canonical(dir.path() / "Game" / "data").string());
    // A process is waited for once.
    EXPECT_FALSE(process->wait());
}

TEST(SpawnProcess, ChildGetsTheStandardHandlesAndNothingElse) {
    test::TempDir dir;
    const fs::path game = install_fake_game(dir.path(), "fds_file=" + (dir.path() / "fds").string());
    ASSERT_TRUE(platform::ensure_executable(game));
    // A descriptor of ours without close-on-exec, as a library might leave one (numbered high, clear of
    // the one the child opens to list its descriptors).
    const int opened = ::open(game.c_str(), O_RDONLY);
    // `F_DUPFD` gives the lowest free number from 50 up and leaves close-on-exec off, so it is up
    // to the spawn code to keep this descriptor from the child.
    const int leaked = ::fcntl(opened, F_DUPFD, 50);
    ::close(opened);
    ASSERT_GE(leaked, 50);
    auto process = platform::spawn_process(game, std::nullopt);
    ::close(leaked);
    ASSERT_TRUE(process) << process.error().message();
    // Waiting first makes sure the list is complete before it is read.
    EXPECT_EQ(process->wait(), 0);
    std::istringstream lines(test::read_file(dir.path() / "fds"));
    std::set<int> fds;
    for (std::string line; std::getline(lines, line);) {
        fds.insert(std::stoi(line));
    }
    // 0, 1 and 2, plus the one the child opened to list its own descriptors.
    EXPECT_TRUE(fds.contains(0) && fds.contains(1) && fds.contains(2));
    EXPECT_FALSE(fds.contains(leaked));
    EXPECT_EQ(fds.size(), 4U);
}

TEST(EnsureExecutable, AddsExecuteWhereReadIsGranted) {
    test::TempDir dir;
    using fs::perms;
    struct Case {
        perms before;
        perms after;
    };
    // Each class that may read gains execute: 0644 becomes 0755 and 0600 becomes 0700, so a class
    // without read gains nothing. A mode already complete stays as it is.
    const std::vector<Case> cases = {
        {perms::owner_read | perms::owner_write | perms::group_read | perms::others_read,
         perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec},
        {perms::owner_read | perms::owner_write, perms::owner_all},
        {perms::owner_all, perms::owner_all},
    };
    for (const auto& c : cases) {
        const fs::path file = dir.write("f", "x");
        fs::permissions(file, c.before);
        ASSERT_TRUE(platform::ensure_executable(file));
        EXPECT_EQ(fs::status(file).permissions(), c.after);
        fs::remove(file);
    }
    auto missing = platform::ensure_executable(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::io);
}

}  // namespace
}  // namespace vaelora
