// Child processes on Windows: the game's start, working folder, exit codes and inherited handles.

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <thread>

#include "game/launch.hpp"
#include "platform/process.hpp"
#include "support/paths.hpp"
#include "support/recording_sink.hpp"
#include "windows_paths.hpp"

namespace vaelora {
namespace {

namespace fs = std::filesystem;
using test::utf8;
using test::utf8_path;

// The fake game copied into `folder` as the game executable, told what to do by `settings`.
fs::path install_fake_game(const fs::path& folder, const std::string& settings) {
    fs::create_directories(folder);
    const fs::path game = folder / "Vaelora.exe";
    // Overwriting lets one test install the game into the same folder several times with new
    // settings.
    fs::copy_file(test::test_program("fake_game.exe"), game, fs::copy_options::overwrite_existing);
    // The settings go to "Vaelora.exe.conf" beside the game. The temporary stream closes at the
    // end of the statement, so the file is complete before the game starts.
    std::ofstream(fs::path(game) += L".conf", std::ios::binary) << settings;
    return game;
}

TEST(SpawnProcessWindows, ReportsTheWhole32BitExitCodeAndRunsInTheGivenFolder) {
    test::TempDir dir;
    const fs::path folder =
        dir.path() / utf8_path("\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0 \xCE\xB1");  // ゲーム α
    struct Case {
        const char* exit;
        int reported;
    };
    // 259 is STILL_ACTIVE, which code that polls the exit code would mistake for a running
    // process. 4294967295 is 0xFFFFFFFF and reads as -1 in a signed int; -1073741819 is
    // 0xC0000005, the code of an access violation.
    for (const Case& c :
         {Case{"0", 0}, Case{"259", 259}, Case{"4294967295", -1}, Case{"-1073741819", -1073741819}}) {
        SCOPED_TRACE(c.exit);
        const fs::path game =
            install_fake_game(folder, "cwd_file=" + utf8(dir.path() / "cwd") + "\nexit=" + c.exit);
        auto process = platform::spawn_process(game, folder);
        ASSERT_TRUE(process) << process.error().message();
        EXPECT_EQ(process->wait(), c.reported);
        // The game writes its working folder as UTF-8, so the comparison also covers the space and
        // the letters outside ASCII.
        EXPECT_EQ(test::read_file(dir.path() / "cwd"), utf8(folder));
        // The exit can be collected once; a second wait has no result to give.
        EXPECT_FALSE(process->wait());
    }
}

TEST(SpawnProcessWindows, ChildInheritsNoHandleButTheStandardOnes) {
    test::TempDir dir;
    const fs::path secret = dir.path() / "secret.txt";
    std::ofstream(secret) << "x";
    // An inheritable handle of ours, as a library or another thread might leave one.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE leaked = CreateFileW(secret.c_str(), GENERIC_READ, FILE_SHARE_READ, &inheritable, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(leaked, INVALID_HANDLE_VALUE);
    // An inherited handle keeps its value in the child, so the number alone is enough for the game
    // to probe it.
    const fs::path game = install_fake_game(
        dir.path(), "probe_handle=" + std::to_string(reinterpret_cast<std::uintptr_t>(leaked)) +
                        "\nhandle_file=" + utf8(dir.path() / "probe"));
    auto process = platform::spawn_process(game, std::nullopt);
    // Closed only after the start: it has to be open while the child is created, or the test would
    // prove nothing.
    CloseHandle(leaked);
    ASSERT_TRUE(process) << process.error().message();
    EXPECT_EQ(process->wait(), 0);
    const std::string probe = test::read_file(dir.path() / "probe");
    // The same number may belong to some other object of the child's own, so an open handle passes
    // as long as it does not name secret.txt.
    EXPECT_TRUE(probe == "closed" || probe.find("secret.txt") == std::string::npos) << probe;
}

TEST(SpawnProcessWindows, SomethingThatIsNoProgramIsAnIoError) {
    test::TempDir dir;
    // Three ways to fail: a text file with a program's name, an empty file, and no file at all.
    for (const fs::path& program : {dir.write("text/Vaelora.exe", "echo hello\r\n"),
                                    dir.write("empty/Vaelora.exe", ""), dir.path() / "missing.exe"}) {
        SCOPED_TRACE(utf8(program));
        auto process = platform::spawn_process(program, std::nullopt);
        ASSERT_FALSE(process);
        EXPECT_EQ(process.error().kind(), ErrorKind::io);
        EXPECT_NE(process.error().message().find("cannot start"), std::string::npos)
            << process.error().message();
    }
}

TEST(LaunchGameWindows, ReportsTheExitOfTheGameInANonAsciiFolder) {
    test::TempDir dir;
    const fs::path data = dir.path() /
                          utf8_path("\xCE\xA0\xCE\xB1\xCE\xB9\xCF\x87\xCE\xBD\xCE\xAF\xCE\xB4\xCE\xB9") /
                          "Game" / "data";  // Παιχνίδι
    const fs::path game = install_fake_game(data, "exit=7");
    test::RecordingSink sink;
    auto running = std::make_shared<std::atomic<bool>>(false);
    // The callbacks below hold the sink and this vector by reference, so the threads are joined
    // before either goes out of scope.
    std::vector<std::thread> threads;
    const game::GameLaunch launch{
        .executable = game,
        .running = running,
        .emit = [&](std::string_view name, const Json& payload) { sink.emit(name, payload); },
        .run_in_background = [&](std::function<void()> work) { threads.emplace_back(std::move(work)); },
    };
    ASSERT_TRUE(game::launch_game(launch));
    // Waits for two events, although only the exit is checked by name.
    EXPECT_TRUE(sink.wait_for(2, std::chrono::seconds(60)));
    for (auto& t : threads) {
        t.join();
    }
    // The payload is the bare exit code, the 7 from the settings.
    EXPECT_EQ(sink.named("game-exited"), std::vector<Json>{7});
    // Read after the joins, when no background work can change the flag.
    EXPECT_FALSE(running->load());

    // With the executable gone the launch itself must fail, and the error must carry the path
    // unharmed as UTF-8.
    fs::remove(game);
    auto missing = game::launch_game(launch);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_json()["data"]["path"], utf8(game));
}

}  // namespace
}  // namespace vaelora
