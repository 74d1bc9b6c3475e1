#pragma once

#include "app/command_table.hpp"

namespace vaelora {

// Each area adds its commands to the table.
void register_general_commands(CommandTable& table);
void register_settings_commands(CommandTable& table);
void register_catalogue_commands(CommandTable& table);
void register_download_commands(CommandTable& table);
void register_game_commands(CommandTable& table);
void register_updater_commands(CommandTable& table);

}  // namespace vaelora
