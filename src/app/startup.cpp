/*
 * Turns build-time constants into a configuration, and a configuration into the application state.
 * A caller may alter the result of default_config, for instance through use_content_addresses,
 * before make_app_state takes the settings path and certificate file from it.
 */
#include "app/startup.hpp"

#include <chrono>
#include <iterator>

#include "core/build_config.hpp"
#include "core/release_signature.hpp"
#include "net/content_addresses.hpp"

namespace vaelora {

void use_content_addresses(LauncherConfig& config, std::vector<std::string> addresses) {
    // The front() and begin() + 1 below need at least one element.
    if (addresses.empty()) {
        return;
    }
    config.content_base_url = std::move(addresses.front());
    // Earlier alternatives are replaced, not extended: three addresses leave two here, a single
    // one leaves none.
    config.other_base_urls.assign(std::make_move_iterator(addresses.begin() + 1),
                                  std::make_move_iterator(addresses.end()));
}

LauncherConfig default_config() {
    LauncherConfig config{std::string(CONTENT_BASE_URL), std::nullopt, split_key_list(RELEASE_PUBLIC_KEYS)};
    config.folders = resolve_folders();
    // The build refuses a list that does not read (CMakeLists.txt applies the same rule).
    if (auto addresses = parse_content_addresses(CONTENT_BASE_URL)) {
        use_content_addresses(config, std::move(*addresses));
    }
    return config;
}

std::expected<AppState, LauncherError> make_app_state(const LauncherConfig& config) {
    net::ClientOptions options;
    options.total_timeout = std::chrono::seconds(30);
    options.extra_ca_file = config.extra_ca_file;
    auto client = net::HttpClient::build(options);
    if (!client) {
        net::ClientOptions fallback;
        fallback.extra_ca_file = config.extra_ca_file;
        // The fallback options give up the 30-second total but keep the extra certificate file.
        client = net::HttpClient::build(fallback);
        if (!client) {
            return std::unexpected(client.error());
        }
    }
    return AppState{.settings = std::make_unique<SettingsStore>(config.folders.settings_file()),
                    .http_client = std::move(*client)};
}

}  // namespace vaelora
