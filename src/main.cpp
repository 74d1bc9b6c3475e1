// The launcher's process entry: the shared state and HTTP client, the window shell with its link opener and
// command table, the application context (built on a thread with a large stack), then the window's event
// loop until it ends. It reads no arguments and prints nothing; only a failed start-up leaves a message.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "platform/system.hpp"
#include "shell/page_assets.hpp"
#include "shell/window_shell.hpp"

namespace {

constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "vaelora-launcher: %s\n", message.c_str());
    std::_Exit(1);
}

}  // namespace

int main() {
    using namespace vaelora;

    auto shell = shell::WindowShell::create();
    if (!shell) {
        fatal("cannot start the window shell: " + shell.error());
    }

    const LauncherConfig config = default_config();
    auto state = make_app_state(config);
    if (!state) {
        fatal("cannot build the HTTP client: " + state.error().message());
    }

    (*shell)->register_link_opener([](const std::string& url) { return platform::open_url(url); });

    BackgroundWork background;
    CommandTable commands(CommandContext{*state, (*shell)->events(), **shell, background, config});
    register_all_commands(commands);

    std::optional<std::expected<shell::AppContext, std::string>> context;
    if (!shell::run_on_thread_with_stack(
            CONTEXT_THREAD_STACK, [&context] { context = shell::make_app_context(shell::page_assets()); })) {
        fatal("unable to create thread with 8MiB stack");
    }
    if (!context || !*context) {
        fatal("cannot create the application context: " +
              (context ? context->error() : std::string("no result")));
    }

    auto exit_code = (*shell)->run(std::move(**context), commands);
    if (!exit_code) {
        fatal("cannot run the window: " + exit_code.error());
    }
    // The process ends with the loop. Work still running (a download, the watcher of a running game) is not
    // waited for: a running game is left alone, and an interrupted download resumes on the next run.
    std::_Exit(*exit_code);
}
