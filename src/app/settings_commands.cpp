#include "app/commands.hpp"

namespace vaelora {

void register_settings_commands(CommandTable& /*table*/) {}

}  // namespace vaelora
