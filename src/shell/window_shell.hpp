#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "app/command_table.hpp"
#include "core/event_sink.hpp"
#include "shell/app_context.hpp"

namespace vaelora::shell {

// Hands a URL to the system's default handler; the error text when the system refuses.
using LinkOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

// The desktop window shell: the one window showing the page, the bridge between the page and the command
// table, and the event loop. One backend per platform (gtk/, windows/), chosen by the build.
class WindowShell : public ShellServices {
  public:
    // Sets up the toolkit; fails when it cannot start (no display, no web view runtime).
    [[nodiscard]] static std::expected<std::unique_ptr<WindowShell>, std::string> create();

    // The opener behind open_url and behind new-window links in the page.
    virtual void register_link_opener(LinkOpener opener) = 0;

    // Where the back end's events go; they reach the page on its thread, one at a time, in the order sent.
    [[nodiscard]] virtual EventSink& events() = 0;

    // Builds the window from `context`, loads the page and runs the event loop on this (the main) thread
    // until the window is closed (0) or request_exit(code) is called (code). Fails when the window cannot be
    // built.
    [[nodiscard]] virtual std::expected<int, std::string> run(AppContext context, CommandTable& commands) = 0;
};

// Runs `work` on a new thread with a stack of `stack_size` bytes and waits for it to end. False when such
// a thread cannot be started.
[[nodiscard]] bool run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work);

// Files compiled into the shell: the bridge script injected into the page, and the window's 32 x 32 icon.
[[nodiscard]] std::span<const unsigned char> bridge_script();
[[nodiscard]] std::span<const unsigned char> window_icon_png();

}  // namespace vaelora::shell
