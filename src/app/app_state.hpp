#pragma once

#include <atomic>
#include <memory>

#include "app/settings_store.hpp"
#include "core/shared_flag.hpp"
#include "net/http_client.hpp"

namespace vaelora {

// The state every command works on. Background work copies the flag handles it needs, so a flag
// outlives the command that started the work.
struct AppState {
    SharedFlag cancel_flag = std::make_shared<std::atomic<bool>>(false);
    SharedFlag download_running = std::make_shared<std::atomic<bool>>(false);
    SharedFlag game_running = std::make_shared<std::atomic<bool>>(false);
    // Set by cancel_launcher_update; the installer download running then stops.
    SharedFlag installer_cancel = std::make_shared<std::atomic<bool>>(false);
    // The player's settings and the download limit a running job draws from (made by make_app_state).
    std::unique_ptr<SettingsStore> settings;
    net::HttpClient http_client;
};

}  // namespace vaelora
