#include "catalogue/stale_files.hpp"

#include <string>
#include <unordered_set>

#include "catalogue/data_path.hpp"
#include "platform/files.hpp"
#include "storage/install_location.hpp"

namespace vaelora {

namespace {

namespace fs = std::filesystem;

// Every regular file below `root` that `keep` does not hold, links left alone; the first listing failure
// ends the walk. Paths are handled relative to `root` ("/"-joined, as data_relative_path gives them), and
// entry types come from the listing itself (no metadata read per entry).
std::expected<std::vector<fs::path>, LauncherError> list_extra_files(
    const fs::path& root, const std::unordered_set<std::string>& keep, const std::stop_token& stop) {
    std::vector<fs::path> extra;
    std::vector<std::string> folders{std::string()};
    std::string relative;
    while (!folders.empty() && !stop.stop_requested()) {
        const std::string folder = std::move(folders.back());
        folders.pop_back();
        auto entries = platform::list_folder(folder.empty() ? root : data_file_path(root, folder));
        if (!entries) {
            return std::unexpected(entries.error());
        }
        for (auto& entry : *entries) {
            if (entry.kind == platform::FolderEntry::Kind::other) {
                continue;
            }
            relative = folder;
            if (!relative.empty()) {
                relative.push_back('/');
            }
            relative.append(entry.name);
            if (entry.kind == platform::FolderEntry::Kind::folder) {
                folders.push_back(relative);
            } else if (!keep.contains(relative)) {
                extra.push_back(data_file_path(root, relative));
            }
        }
    }
    return extra;
}

bool delete_file(const fs::path& file) {
    std::error_code ec;
    if (fs::remove(file, ec)) {
        return true;
    }
    // Where the system refuses to delete a write-protected file (Windows' read-only attribute), lift the
    // protection and try once more.
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
        fs::permissions(file, fs::perms::owner_write, fs::perm_options::add, ec);
        return !ec && fs::remove(file, ec);
    }
    return false;
}

}  // namespace

std::expected<StaleFiles, LauncherError> find_stale_files(const fs::path& data_folder,
                                                          const std::vector<std::string>& manifest_paths,
                                                          std::stop_token stop) {
    StaleFiles stale;
    stale.manifest_path_count = manifest_paths.size();
    std::error_code ec;
    fs::file_status root = fs::status(data_folder, ec);
    if (ec || root.type() != fs::file_type::directory) {
        return stale;
    }
    std::unordered_set<std::string> keep;
    keep.reserve(manifest_paths.size());
    for (const auto& path : manifest_paths) {
        keep.insert(data_relative_path(path));
    }
    auto found = list_extra_files(data_folder, keep, stop);
    if (!found) {
        return std::unexpected(found.error());
    }
    stale.extra = std::move(*found);
    return stale;
}

std::size_t delete_stale_files(const StaleFiles& stale) {
    if (stale.extra.empty() || stale.extra.size() > stale.manifest_path_count) {
        return 0;
    }
    std::size_t deleted = 0;
    for (const auto& file : stale.extra) {
        if (delete_file(file)) {
            ++deleted;
        }
    }
    return deleted;
}

std::expected<std::size_t, LauncherError> remove_stale_files(const fs::path& data_folder,
                                                             const std::vector<std::string>& manifest_paths) {
    auto stale = find_stale_files(data_folder, manifest_paths);
    if (!stale) {
        return std::unexpected(stale.error());
    }
    return delete_stale_files(*stale);
}

std::expected<std::size_t, LauncherError> remove_stale_files(const std::vector<std::string>& manifest_paths) {
    return remove_stale_files(data_dir(), manifest_paths);
}

}  // namespace vaelora
