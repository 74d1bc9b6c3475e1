#pragma once

#include "app/app_state.hpp"
#include "app/background_work.hpp"
#include "app/launcher_config.hpp"
#include "app/shell_services.hpp"
#include "core/event_sink.hpp"

namespace vaelora {

// Everything a command may use besides its arguments.
struct CommandContext {
    AppState& state;
    EventSink& events;
    ShellServices& shell;
    BackgroundWork& background;
    const LauncherConfig& config;
};

}  // namespace vaelora
