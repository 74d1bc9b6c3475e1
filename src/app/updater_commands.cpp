#include "app/commands.hpp"

namespace vaelora {

void register_updater_commands(CommandTable& /*table*/) {}

}  // namespace vaelora
