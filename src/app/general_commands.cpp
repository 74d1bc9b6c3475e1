#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "core/build_config.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"

namespace vaelora {

namespace {

// Links the launcher hands to the system: web pages, mail and phone. Anything else (file:, custom
// handlers, script URLs) could start local programs, so it is refused.
constexpr std::array<std::string_view, 4> OPENABLE_SCHEMES = {"http", "https", "mailto", "tel"};

// The URL's scheme in lower case: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
std::optional<std::string> url_scheme(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && (i == 0 || !other)) {
            return std::nullopt;
        }
        scheme.push_back(ascii_lower(c));
    }
    return scheme;
}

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
                   std::string line = "Launcher v" + std::string(LAUNCHER_VERSION);
                   line += " | " + std::string(OS_NAME) + "-" + std::string(ARCH_NAME);
                   line += " | locale=" + os_locale().value_or("unknown");
                   line += " | base_url=" + ctx.config.content_base_url;
                   return Json(line);
               }});
    table.add({"open_url", Runs::main_thread, [](CommandContext& ctx, const Args& args) -> CommandResult {
                   auto url = args.string("url");
                   if (!url) {
                       return std::unexpected(url.error());
                   }
                   auto scheme = url_scheme(*url);
                   if (!scheme || std::find(OPENABLE_SCHEMES.begin(), OPENABLE_SCHEMES.end(), *scheme) ==
                                      OPENABLE_SCHEMES.end()) {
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
