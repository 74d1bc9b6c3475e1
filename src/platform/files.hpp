#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"

// File operations whose durability guarantees differ per operating system (posix/, windows/).
namespace vaelora::platform {

// Creates `path`, which must not exist yet, writes all of `content` and forces it to the disk before
// returning. When `permissions_of` names an existing file, the new file gets the same permissions. On
// failure the IO error is returned and a file this call created is removed again.
[[nodiscard]] std::expected<void, LauncherError> create_file_durably(
    const std::filesystem::path& path, std::string_view content, const std::filesystem::path& permissions_of);

// Makes the renames done in `folder` durable. Best effort: failures are ignored.
void sync_folder(const std::filesystem::path& folder);

}  // namespace vaelora::platform
