#pragma once

#include <expected>

#include "app/app_state.hpp"
#include "app/launcher_config.hpp"
#include "core/error.hpp"

namespace vaelora {

// The settings of this build: CONTENT_BASE_URL, RELEASE_PUBLIC_KEYS and no extra certificate authority.
[[nodiscard]] LauncherConfig default_config();

// Fresh flags and the shared HTTP client: a 30-second limit on every exchange, or, if such a client cannot
// be built, one with the client's defaults. Fails only when neither can be built.
[[nodiscard]] std::expected<AppState, LauncherError> make_app_state(const LauncherConfig& config);

}  // namespace vaelora
