#include "app/commands.hpp"

namespace vaelora {

void register_download_commands(CommandTable& /*table*/) {}

}  // namespace vaelora
