#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/shared_flag.hpp"
#include "platform/process.hpp"

namespace vaelora::game {

// Sends an event to the page; never fails from the caller's point of view.
using EmitEvent = std::function<void(std::string_view event, const Json& payload)>;
// Runs work that outlives the call on a thread of its own.
using RunInBackground = std::function<void(std::function<void()>)>;

struct GameLaunch {
    // The game program; its folder becomes the game's working folder.
    std::filesystem::path executable;
    // True while a game started here runs; shared with the watcher.
    SharedFlag running;
    EmitEvent emit;
    RunInBackground run_in_background;
};

// Starts the game with no arguments in its own folder, marks it running, sends "game-started" and hands
// the process to a watcher in the background. GAME_ALREADY_RUNNING while a game started here runs,
// GAME_NOT_FOUND with the full path when nothing is at the path, IO when the system refuses to start it or
// when `run_in_background` cannot start the watcher (the game is then not started and nothing is marked).
[[nodiscard]] std::expected<void, LauncherError> launch_game(const GameLaunch& launch);

// Blocks until the game ends, clears `running`, then sends "game-exited" with the exit code, or null when
// waiting failed.
void watch_game(platform::Process& process, std::atomic<bool>& running, const EmitEvent& emit);

}  // namespace vaelora::game
