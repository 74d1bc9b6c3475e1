#include "app/startup.hpp"

#include <chrono>

#include "core/build_config.hpp"
#include "core/release_signature.hpp"

namespace vaelora {

LauncherConfig default_config() {
    return LauncherConfig{std::string(CONTENT_BASE_URL), std::nullopt, split_key_list(RELEASE_PUBLIC_KEYS)};
}

std::expected<AppState, LauncherError> make_app_state(const LauncherConfig& config) {
    net::ClientOptions options;
    options.total_timeout = std::chrono::seconds(30);
    options.extra_ca_file = config.extra_ca_file;
    auto client = net::HttpClient::build(options);
    if (!client) {
        net::ClientOptions fallback;
        fallback.extra_ca_file = config.extra_ca_file;
        client = net::HttpClient::build(fallback);
        if (!client) {
            return std::unexpected(client.error());
        }
    }
    return AppState{.http_client = std::move(*client)};
}

}  // namespace vaelora
