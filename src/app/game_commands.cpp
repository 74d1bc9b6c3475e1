/*
 * Registers the query for whether the game is running and the command that starts it. Both work on
 * the game_running flag: the query reads it, and the launch receives a shared handle to it. Events
 * and background threads reach the launch as callbacks.
 */
#include "app/commands.hpp"
#include "game/launch.hpp"

namespace vaelora {

void register_game_commands(CommandTable& table) {
    table.add({"game_is_running", Runs::main_thread, [](CommandContext& ctx, const Args&) -> CommandResult {
                   return Json(ctx.state.game_running->load());
               }});
    table.add({"launch_game", Runs::async, [](CommandContext& ctx, const Args&) -> CommandResult {
                   // The callbacks refer to the event sink and the background work themselves, not
                   // to locals of this handler, so they stay usable after it returns.
                   game::GameLaunch launch{
                       .executable = ctx.config.folders.game_executable(),
                       .running = ctx.state.game_running,
                       .emit = [&events = ctx.events](std::string_view name,
                                                      const Json& payload) { events.emit(name, payload); },
                       .run_in_background =
                           [&background = ctx.background](std::function<void()> work) {
                               // When no thread can be started, spawn throws, so the failure
                               // reaches the launch as an exception.
                               background.spawn(std::move(work));
                           },
                   };
                   if (auto started = game::launch_game(launch); !started) {
                       return std::unexpected(started.error());
                   }
                   return Json(nullptr);
               }});
}

}  // namespace vaelora
