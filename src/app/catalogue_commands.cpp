#include "app/commands.hpp"

namespace vaelora {

void register_catalogue_commands(CommandTable& /*table*/) {}

}  // namespace vaelora
