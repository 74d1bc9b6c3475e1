#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

// File operations whose durability guarantees differ per operating system (posix/, windows/).
namespace vaelora::platform {

// A path as UTF-8 text for messages. Unlike path::string(), it never throws on characters that the
// system's narrow code page lacks.
[[nodiscard]] inline std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Creates `path`, which must not exist yet, writes all of `content` and forces it to the disk before
// returning. When `permissions_of` names an existing file, the new file gets the same permissions. On
// failure the IO error is returned and a file this call created is removed again.
[[nodiscard]] std::expected<void, LauncherError> create_file_durably(
    const std::filesystem::path& path, std::string_view content, const std::filesystem::path& permissions_of);

// Makes the renames done in `folder` durable. Best effort: failures are ignored.
void sync_folder(const std::filesystem::path& folder);

}  // namespace vaelora::platform
