#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vaelora::publish {

// What a platform's launcher can install: the platform folder's name, the game executable it starts, and
// whether file names must also be valid on Windows.
struct PlatformRules {
    std::string name;
    std::string game_executable;
    bool windows_names = false;
};

// "linux" or "windows"; anything else is refused, so a typo cannot create a folder no launcher reads.
[[nodiscard]] std::expected<PlatformRules, LauncherError> platform_rules(std::string_view name);

// Why a release file at this "/"-separated path could not be installed by the launcher, or nothing when
// it can. The launcher silently drops empty, "." and ".." components and those holding "\" or ":", so
// such a file would land somewhere else than its manifest path says.
[[nodiscard]] std::optional<std::string> path_problem(std::string_view path, const PlatformRules& rules);
// The same for one component of that path (a file or folder name).
[[nodiscard]] std::optional<std::string> name_problem(std::string_view name, const PlatformRules& rules);

// Why a release version text cannot be published: empty, not UTF-8, control characters, white space
// around it (version.txt is trimmed when read, so the manifest and the installed state would disagree).
[[nodiscard]] std::optional<std::string> version_problem(std::string_view version);

// The text for an error message: invalid UTF-8 bytes and control characters written as \xNN.
[[nodiscard]] std::string printable(std::string_view text);

}  // namespace vaelora::publish
