#pragma once

#include <expected>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/launcher_config.hpp"
#include "core/error.hpp"

namespace vaelora {

// The settings of this build: CONTENT_BASE_URL, RELEASE_PUBLIC_KEYS and no extra certificate authority, with
// the folders this process resolves from its environment.
[[nodiscard]] LauncherConfig default_config();

// Sets the configuration's content addresses from a checked list (net/content_addresses.hpp), the first
// preferred; an empty list changes nothing.
void use_content_addresses(LauncherConfig& config, std::vector<std::string> addresses);

// Fresh flags, the settings store of the configuration's folders and the shared HTTP client: a 30-second
// limit on every exchange, or, if such a client cannot be built, one with the client's defaults. Fails only
// when neither can be built.
[[nodiscard]] std::expected<AppState, LauncherError> make_app_state(const LauncherConfig& config);

}  // namespace vaelora
