#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace vaelora {

// A temporary name beside `path` that no other writer picks (".<name>.<16 hex digits>.tmp"): two launchers
// writing the same file at once each use their own. Create it exclusively; it is renamed over `path`.
[[nodiscard]] std::filesystem::path unique_temporary_path(const std::filesystem::path& path);

// Replaces the file at `path` with `content` as one step: the text goes to a new file in the same folder,
// is forced to the disk, and is renamed over the old file. On any failure the old file is left as it was
// and the temporary file is gone. The folder must exist.
[[nodiscard]] std::expected<void, LauncherError> write_file_atomically(const std::filesystem::path& path,
                                                                       std::string_view content);

}  // namespace vaelora
