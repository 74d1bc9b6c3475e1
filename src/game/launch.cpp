#include "game/launch.hpp"

#include <mutex>
#include <string>
#include <system_error>

#include "core/text.hpp"

namespace vaelora::game {

namespace {

// Two launches arriving together must not both pass the running test and start two games; launches are
// rare and short, so they simply take turns.
std::mutex launch_mutex;

}  // namespace

std::expected<void, LauncherError> launch_game(const GameLaunch& launch) {
    std::lock_guard lock(launch_mutex);
    if (launch.running->load()) {
        return std::unexpected(LauncherError::game_already_running());
    }

    // Only existence counts here (links followed); anything that cannot be started fails below as IO.
    std::error_code ec;
    const auto status = std::filesystem::status(launch.executable, ec);
    if (ec || !std::filesystem::exists(status)) {
        return std::unexpected(LauncherError::game_not_found(path_text(launch.executable)));
    }
    if (auto made = platform::ensure_executable(launch.executable); !made) {
        return std::unexpected(made.error());
    }
    std::filesystem::path folder = launch.executable.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    auto process = platform::spawn_process(launch.executable, folder);
    if (!process) {
        return std::unexpected(process.error());
    }

    launch.running->store(true);
    launch.emit("game-started", nullptr);

    // The watcher blocks in the system's wait on a thread of its own, not on a command worker.
    auto owned = std::make_shared<platform::Process>(std::move(*process));
    launch.run_in_background(
        [owned, running = launch.running, emit = launch.emit] { watch_game(*owned, *running, emit); });
    return {};
}

void watch_game(platform::Process& process, std::atomic<bool>& running, const EmitEvent& emit) {
    auto code = process.wait();
    running.store(false);
    emit("game-exited", code ? Json(*code) : Json(nullptr));
}

}  // namespace vaelora::game
