#include "game/launch.hpp"

#include <exception>
#include <future>
#include <memory>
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

    // The watcher blocks in the system's wait on a thread of its own, not on a command worker. Its thread
    // is started before the game: a game nobody watches would stay marked running for ever. It waits for
    // the process handed over below, or for nothing when the game does not start.
    std::promise<std::shared_ptr<platform::Process>> handover;
    std::shared_future<std::shared_ptr<platform::Process>> handed = handover.get_future().share();
    try {
        launch.run_in_background([handed, running = launch.running, emit = launch.emit] {
            const std::shared_ptr<platform::Process> owned = handed.get();
            if (owned) {
                watch_game(*owned, *running, emit);
            }
        });
    } catch (const std::exception& ex) {
        return std::unexpected(LauncherError::io(
            std::string("cannot start the game: no thread to watch it (") + ex.what() + ")"));
    }

    std::shared_ptr<platform::Process> owned;
    try {
        auto process = platform::spawn_process(launch.executable, folder);
        if (!process) {
            handover.set_value(nullptr);
            return std::unexpected(process.error());
        }
        owned = std::make_shared<platform::Process>(std::move(*process));
    } catch (...) {
        handover.set_value(nullptr);
        throw;
    }
    launch.running->store(true);
    launch.emit("game-started", nullptr);
    handover.set_value(std::move(owned));
    return {};
}

void watch_game(platform::Process& process, std::atomic<bool>& running, const EmitEvent& emit) {
    auto code = process.wait();
    running.store(false);
    emit("game-exited", code ? Json(*code) : Json(nullptr));
}

}  // namespace vaelora::game
