#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <stop_token>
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

// The two halves of remove_stale_files, for a caller that looks for the files while it reads other metadata.
struct StaleFiles {
    // Unnamed regular files in the order they were found.
    std::vector<std::filesystem::path> extra;
    std::size_t manifest_path_count = 0;
};
// Lists the files remove_stale_files would delete, deleting nothing; stops early (with what it has) when
// `stop` is requested.
[[nodiscard]] std::expected<StaleFiles, LauncherError> find_stale_files(
    const std::filesystem::path& data_folder, const std::vector<std::string>& manifest_paths,
    std::stop_token stop = {});
// Deletes them unless they outnumber the manifest's paths; the number deleted.
std::size_t delete_stale_files(const StaleFiles& stale);

}  // namespace vaelora
