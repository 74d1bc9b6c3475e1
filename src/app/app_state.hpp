#pragma once

#include <atomic>
#include <memory>

#include "core/shared_flag.hpp"
#include "download/rate_limit.hpp"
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
    // The player's download speed limit as the running job applies it; set_download_limit changes it live.
    std::shared_ptr<RateLimit> download_limit = std::make_shared<RateLimit>();
    net::HttpClient http_client;
};

}  // namespace vaelora
