/*
 * Fills the table area by area; if two areas used the same name, the later command would replace
 * the earlier.
 */
#include "app/commands.hpp"

namespace vaelora {

void register_all_commands(CommandTable& table) {
    register_general_commands(table);
    register_settings_commands(table);
    register_catalogue_commands(table);
    register_download_commands(table);
    register_game_commands(table);
    register_updater_commands(table);
}

}  // namespace vaelora
