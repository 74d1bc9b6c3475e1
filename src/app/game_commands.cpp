#include "app/commands.hpp"

namespace vaelora {

void register_game_commands(CommandTable& /*table*/) {}

}  // namespace vaelora
