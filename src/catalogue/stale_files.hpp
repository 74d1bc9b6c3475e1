#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace vaelora {

// Deletes every regular file below the data folder that no manifest path names, and returns how many were
// deleted. Links are neither followed nor deleted, folders are kept (also when emptied), read-only files are
// deleted, and a file that cannot be deleted is skipped. Nothing is deleted when the folder holds more
// unnamed files than the manifest has paths: a manifest emptied or cut short on the server must not wipe
// the installed game. A missing data folder deletes nothing; a folder that cannot be listed is an IO error,
// raised before any deletion.
[[nodiscard]] std::expected<std::size_t, LauncherError> remove_stale_files(
    const std::filesystem::path& data_folder, const std::vector<std::string>& manifest_paths);
// The same below data_dir().
[[nodiscard]] std::expected<std::size_t, LauncherError> remove_stale_files(
    const std::vector<std::string>& manifest_paths);

}  // namespace vaelora
