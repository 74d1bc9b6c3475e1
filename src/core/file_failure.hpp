#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace vaelora {

// The failure of the file operation just attempted on `path`, as "<what> <path>: <system message>": errno
// as the failed call or stream left it, EIO when it left none.
[[nodiscard]] LauncherError file_failure(std::string_view what, const std::filesystem::path& path);

}  // namespace vaelora
