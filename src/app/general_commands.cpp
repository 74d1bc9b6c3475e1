/*
 * Answers questions about the system and opens links for the page, on the main thread. The locale
 * query and the error report share one lookup, made anew for each call. A link has its kind
 * checked before the shell receives it.
 */
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "core/build_config.hpp"
#include "core/openable_link.hpp"
#include "platform/system.hpp"

namespace vaelora {

namespace {

// Takes the first language of the list. An empty list gives nullopt, so each caller can choose its
// own fallback: "en" for the page, "unknown" for the report.
std::optional<std::string> os_locale() {
    auto languages = platform::preferred_ui_languages();
    if (languages.empty()) {
        return std::nullopt;
    }
    return languages.front();
}

}  // namespace

void register_general_commands(CommandTable& table) {
    table.add({"get_os_locale", Runs::main_thread, [](CommandContext&, const Args&) -> CommandResult {
                   return Json(os_locale().value_or("en"));
               }});
    table.add({"get_error_report", Runs::main_thread, [](CommandContext& ctx, const Args&) -> CommandResult {
                   // Builds a single line with bars between its parts. The addresses come last
                   // with spaces between them, so two of them read as base_url=first second.
                   std::string line = "Launcher v" + std::string(LAUNCHER_VERSION);
                   line += " | " + std::string(OS_NAME) + "-" + std::string(ARCH_NAME);
                   line += " | locale=" + os_locale().value_or("unknown");
                   line += " | base_url=";
                   line += ctx.config.content_base_url;
                   for (const auto& other : ctx.config.other_base_urls) {
                       line += " " + other;
                   }
                   return Json(line);
               }});
    table.add({"open_url", Runs::main_thread, [](CommandContext& ctx, const Args& args) -> CommandResult {
                   auto url = args.string("url");
                   if (!url) {
                       return std::unexpected(url.error());
                   }
                   // Checked before the shell call, so a refused link never reaches the shell. The
                   // refusal is a launcher error, since the argument itself was a valid string.
                   if (!is_openable_link(*url)) {
                       return std::unexpected(
                           LauncherError::other("refusing to open " + *url +
                                                ": only http, https, mailto and tel links are opened"));
                   }
                   if (auto opened = ctx.shell.open_url(*url); !opened) {
                       return std::unexpected(LauncherError::other(opened.error()));
                   }
                   return Json(nullptr);
               }});
}

}  // namespace vaelora
