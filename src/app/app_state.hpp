#pragma once

#include <atomic>
#include <memory>

#include "core/shared_flag.hpp"
#include "net/http_client.hpp"

namespace vaelora {

// The state every command works on. Background work copies the flag handles it needs, so a flag
// outlives the command that started the work.
struct AppState {
    SharedFlag cancel_flag = std::make_shared<std::atomic<bool>>(false);
    SharedFlag download_running = std::make_shared<std::atomic<bool>>(false);
    SharedFlag game_running = std::make_shared<std::atomic<bool>>(false);
    net::HttpClient http_client;
};

}  // namespace vaelora
