#pragma once

#include <expected>
#include <filesystem>

#include "core/error.hpp"

// Who may read a file: set when it is created (File::create_new) and checked before a secret is trusted
// (posix/, windows/).
namespace vaelora::platform {

// Its owner only (a private key), or everyone (what a web server serves, a public key).
enum class Readers { owner_only, everyone };

// Whether anyone but the file's owner (and the system's administrators) may read `path`; IO when its
// access rules cannot be read.
[[nodiscard]] std::expected<bool, LauncherError> readable_by_others(const std::filesystem::path& path);

}  // namespace vaelora::platform
