// A test build of the launcher's window shell: the same shell, start-up and command table as the launcher,
// with a test page of its own and a few commands for it. What the page reports comes out on standard output
// as JSON lines; standard input takes "close" (the page is asked, by an event, to close its window), "ping"
// (the page notes its state) and "exit <code>" (an exit request from another thread).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "shell/window_shell.hpp"

namespace vaelora::shell {
std::span<const PackedAsset> test_page_assets();
}

namespace {

using namespace vaelora;

std::mutex g_output_mutex;

void print_line(const Json& value) {
    std::string line = value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard lock(g_output_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

CommandResult echo(CommandContext&, const Args& args) {
    auto value = args.value("value");
    if (!value) {
        return std::unexpected(value.error());
    }
    auto delay = args.f32("delay_ms");
    if (!delay) {
        return std::unexpected(delay.error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(*delay)));
    return value->get();
}

// Events from several threads of their own, each numbering its own, then a closing event per thread.
CommandResult emit_sequence(CommandContext& ctx, const Args& args) {
    auto senders = args.f32("senders");
    auto count = args.f32("count");
    if (!senders || !count) {
        return std::unexpected(!senders ? senders.error() : count.error());
    }
    for (int sender = 0; sender < static_cast<int>(*senders); ++sender) {
        ctx.background.spawn([&events = ctx.events, sender, total = static_cast<int>(*count)] {
            for (int n = 0; n < total; ++n) {
                events.emit("tick", {{"sender", sender}, {"n", n}});
            }
            events.emit("ticks-done", {{"sender", sender}});
        });
    }
    return Json(nullptr);
}

}  // namespace

int main() {
    auto shell = shell::WindowShell::create();
    if (!shell) {
        std::fprintf(stderr, "shell-test-app: %s\n", shell.error().c_str());
        return 1;
    }
    const LauncherConfig config = default_config();
    auto state = make_app_state(config);
    if (!state) {
        std::fprintf(stderr, "shell-test-app: %s\n", state.error().message().c_str());
        return 1;
    }

    // The system's opener is not started from the tests; the page asks which links reached it.
    std::mutex opened_mutex;
    std::vector<std::string> opened;
    (*shell)->register_link_opener([&](const std::string& url) -> std::expected<void, std::string> {
        std::lock_guard lock(opened_mutex);
        opened.push_back(url);
        return {};
    });

    BackgroundWork background;
    CommandTable commands(CommandContext{*state, (*shell)->events(), **shell, background, config});
    register_all_commands(commands);
    commands.add({"echo", Runs::async, echo});
    commands.add({"emit_sequence", Runs::async, emit_sequence});
    commands.add({"needs_flag", Runs::main_thread, [](CommandContext&, const Args& args) -> CommandResult {
                      auto flag = args.boolean("flag");
                      if (!flag) {
                          return std::unexpected(flag.error());
                      }
                      return Json(*flag);
                  }});
    commands.add({"fail", Runs::main_thread, [](CommandContext&, const Args&) -> CommandResult {
                      return std::unexpected(LauncherError::hash_mismatch("a/b.pak", "AA", "bb"));
                  }});
    commands.add({"opened_links", Runs::main_thread, [&](CommandContext&, const Args&) -> CommandResult {
                      std::lock_guard lock(opened_mutex);
                      return Json(opened);
                  }});
    for (const char* kind : {"note", "report"}) {
        commands.add({kind, Runs::main_thread, [kind](CommandContext&, const Args& args) -> CommandResult {
                          auto value = args.value("value");
                          if (!value) {
                              return std::unexpected(value.error());
                          }
                          print_line({{kind, value->get()}});
                          return Json(nullptr);
                      }});
    }

    std::thread([&shell, &events = (*shell)->events()] {
        for (std::string line; std::getline(std::cin, line);) {
            if (line == "close") {
                events.emit("test-close", nullptr);
            } else if (line == "ping") {
                events.emit("test-ping", nullptr);
            } else if (line.rfind("exit ", 0) == 0) {
                (*shell)->request_exit(std::atoi(line.c_str() + 5));
            }
        }
    }).detach();

    std::optional<std::expected<shell::AppContext, std::string>> context;
    if (!shell::run_on_thread_with_stack(
            8 * 1024 * 1024, [&context] { context = shell::make_app_context(shell::test_page_assets()); }) ||
        !context || !*context) {
        std::fprintf(stderr, "shell-test-app: no application context\n");
        return 1;
    }
    auto code = (*shell)->run(std::move(**context), commands);
    if (!code) {
        std::fprintf(stderr, "shell-test-app: %s\n", code.error().c_str());
        return 1;
    }
    std::_Exit(*code);
}
