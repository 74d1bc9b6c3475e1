#include "app/commands.hpp"

namespace vaelora {

void register_general_commands(CommandTable& table) {
    table.add({"cancel_download", Runs::main_thread, [](CommandContext& ctx, const Args&) -> CommandResult {
                   ctx.state.cancel_flag->store(true);
                   return Json(nullptr);
               }});
    table.add({"game_is_running", Runs::main_thread, [](CommandContext& ctx, const Args&) -> CommandResult {
                   return Json(ctx.state.game_running->load());
               }});
}

}  // namespace vaelora
