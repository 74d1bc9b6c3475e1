/*
 * Finds the regular files below the data folder that the manifest does not name, and deletes them
 * in a separate step. The walk fills a table of folders linked by parent index and one joined text
 * of file paths. stale_files_of looks up each path's platform::name_key in ManifestPathKeys and
 * keeps the misses as a folder index and a name. delete_stale_files then reopens each folder
 * through the table and removes by name. The table is only appended to, because files, pending
 * folders and parents all refer to it by index.
 */
#include "catalogue/stale_files.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/data_path.hpp"
#include "platform/folder.hpp"

namespace vaelora {

namespace {

namespace fs = std::filesystem;

// A folder still to list: where it was found and its entry in StaleFiles::folders. The parent stays open
// until its last pending sub-folder is opened, so the walk holds at most one descriptor per level.
struct Pending {
    std::shared_ptr<const platform::Folder> parent;
    // An index and not a pointer, because the table grows during the walk and may move its
    // entries.
    std::size_t index;
    std::string relative;
    std::size_t depth;  // 1 for a folder in the data folder itself
};

// Every folder (into walk.listing.folders) and every regular file (into walk.files) below the open
// `root`, links left alone; the first listing failure ends the walk.
std::expected<void, LauncherError> walk_folders(platform::Folder root, const std::stop_token& stop,
                                                DataFolderWalk& walk) {
    StaleFiles& listing = walk.listing;
    // The data folder takes index 0 with an empty name. reopen climbs the parents until it reaches
    // that index.
    listing.folders.push_back({0, std::string()});
    // Lists one open folder: its files go into the walk, its sub-folders into both the table and
    // `pending`.
    auto list_one = [&](const std::shared_ptr<const platform::Folder>& folder, std::size_t index,
                        const std::string& relative, std::size_t depth,
                        std::vector<Pending>& pending) -> std::expected<void, LauncherError> {
        auto entries = folder->list();
        if (!entries) {
            return std::unexpected(entries.error());
        }
        const std::string prefix = relative.empty() ? std::string() : relative + "/";
        for (auto& entry : *entries) {
            if (entry.kind == platform::FolderEntry::Kind::folder) {
                // `depth` is that of the folder being listed. At 256 its files are still taken,
                // but a folder inside it would be level 257 and ends the walk.
                if (depth == MAX_FOLDER_DEPTH) {
                    // Each level costs its whole path again: a tree thousands of levels deep would hold
                    // the check for minutes, and no release is laid out like that.
                    return std::unexpected(
                        LauncherError::io(path_text(folder->path()) + " holds folders more than " +
                                          std::to_string(MAX_FOLDER_DEPTH) +
                                          " levels below the data folder; it is not walked"));
                }
                listing.folders.push_back({index, entry.name});
                pending.push_back({folder, listing.folders.size() - 1, prefix + entry.name, depth + 1});
            } else if (entry.kind == platform::FolderEntry::Kind::regular_file) {
                // The offset must be taken before the path is appended. For "a.txt" in "maps/en"
                // the prefix is "maps/en/", so the path has length 13 and its name begins at 8.
                walk.files.push_back(
                    {index, walk.paths.size(), prefix.size() + entry.name.size(), prefix.size()});
                walk.paths += prefix;
                walk.paths += entry.name;
            }
        }
        return {};
    };
    std::vector<Pending> pending;
    if (auto listed = list_one(std::make_shared<const platform::Folder>(std::move(root)), 0, "", 0, pending);
        !listed) {
        return listed;
    }
    // A stop request is noticed between folders and is no error: what was listed so far is
    // returned as a success.
    while (!pending.empty() && !stop.stop_requested()) {
        // Taking the newest entry first finishes a whole subtree before its siblings, which is
        // what keeps the open folders to one per level.
        Pending next = std::move(pending.back());
        pending.pop_back();
        auto folder = next.parent->open_folder(listing.folders[next.index].name);
        // If this was the parent's last pending sub-folder, the parent closes now and does not
        // stay open while the sub-folder is listed.
        next.parent.reset();
        if (!folder) {
            return std::unexpected(folder.error());
        }
        if (!*folder) {
            continue;  // replaced by a link or removed since it was listed: nothing of ours to walk
        }
        auto listed = list_one(std::make_shared<const platform::Folder>(std::move(**folder)), next.index,
                               next.relative, next.depth, pending);
        if (!listed) {
            return listed;
        }
    }
    return {};
}

// Opens folders[index] again from the data folder, one real name at a time and never through a link.
std::optional<platform::Folder> reopen(const StaleFiles& stale, const platform::Folder& root,
                                       std::size_t index) {
    std::vector<std::size_t> chain;
    // Collects the way up, then opens it in reverse: if folder 5 lies in 2 and 2 lies in the data
    // folder, the chain is 5, 2 and the opening order 2, 5.
    for (; index != 0; index = stale.folders[index].parent) {
        chain.push_back(index);
    }
    std::optional<platform::Folder> folder;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        auto next = (folder ? *folder : root).open_folder(stale.folders[*it].name);
        // An error and a folder that is no longer there are treated alike: the caller skips the
        // files in it.
        if (!next || !*next) {
            return std::nullopt;
        }
        folder = std::move(**next);
    }
    // Only index 0 gets here without a folder. The result must own its folder and `root` is merely
    // borrowed, so the data folder is opened a second time.
    if (!folder) {
        auto again = platform::Folder::open(stale.data_folder);
        return again ? std::optional(std::move(*again)) : std::nullopt;
    }
    return folder;
}

}  // namespace

// The table size is a power of two, so a mask can stand in for the remainder, and at least twice
// the count: 100 paths get 256 slots. At most half the slots are ever taken, so a probe always
// meets a free one and ends.
ManifestPathKeys::ManifestPathKeys(std::size_t count) : m_path_count(count) {
    std::size_t slots = 16;
    while (slots < count * 2) {
        slots *= 2;
    }
    m_slots.assign(slots, 0);
    m_keys.reserve(count);
}

ManifestPathKeys::ManifestPathKeys(const ManifestFiles& files) : ManifestPathKeys(files.size()) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        add_path(files.path(i));
    }
}

ManifestPathKeys::ManifestPathKeys(const std::vector<std::string>& paths) : ManifestPathKeys(paths.size()) {
    for (const auto& path : paths) {
        add_path(path);
    }
}

// Both branches end in platform::name_key, the form in which stale_files_of asks for the paths
// found on the disk.
void ManifestPathKeys::add_path(std::string_view path) {
    add(keeps_every_component(path) ? platform::name_key(path)
                                    : platform::name_key(data_relative_path(path)));
}

// Probes from the key's hash slot onwards, wrapping from the last slot to the first. A key already
// present is not stored twice, so there may be fewer keys than path_count() reports.
void ManifestPathKeys::add(std::string_view key) {
    std::size_t slot = std::hash<std::string_view>{}(key) & (m_slots.size() - 1);
    for (; m_slots[slot] != 0; slot = (slot + 1) & (m_slots.size() - 1)) {
        if (this->key(m_slots[slot] - 1) == key) {
            return;
        }
    }
    // Keys are kept as offsets because m_text may move as it grows, which would leave views
    // dangling. The offset is read before the append.
    m_keys.push_back({m_text.size(), key.size()});
    m_text.append(key);
    m_slots[slot] = m_keys.size();  // slots hold index + 1; 0 is free
}

// Must probe exactly as add does. Keys are never removed, so a free slot proves that the key is
// absent.
bool ManifestPathKeys::contains(std::string_view key) const {
    for (std::size_t slot = std::hash<std::string_view>{}(key) & (m_slots.size() - 1); m_slots[slot] != 0;
         slot = (slot + 1) & (m_slots.size() - 1)) {
        if (this->key(m_slots[slot] - 1) == key) {
            return true;
        }
    }
    return false;
}

std::string_view ManifestPathKeys::key(std::size_t i) const {
    return std::string_view(m_text).substr(m_keys[i].at, m_keys[i].length);
}

std::expected<DataFolderWalk, LauncherError> walk_data_folder(const fs::path& data_folder,
                                                              std::stop_token stop) {
    DataFolderWalk walk;
    walk.listing.data_folder = data_folder;
    std::error_code ec;
    fs::file_status status = fs::status(data_folder, ec);
    // Without a readable directory the walk is empty and not an error, so there is nothing to
    // compare or delete.
    if (ec || status.type() != fs::file_type::directory) {
        return walk;
    }
    auto root = platform::Folder::open(data_folder);
    if (!root) {
        return std::unexpected(root.error());
    }
    if (auto walked = walk_folders(std::move(*root), stop, walk); !walked) {
        return std::unexpected(walked.error());
    }
    return walk;
}

StaleFiles stale_files_of(DataFolderWalk walk, const ManifestPathKeys& keep) {
    // Names found on the disk are compared as they are: a name no manifest path can produce is simply not
    // kept.
    StaleFiles stale = std::move(walk.listing);
    stale.manifest_path_count = keep.path_count();
    // Only the listing was moved out of `walk`; its paths and files are still intact, and this
    // view depends on that.
    const std::string_view paths = walk.paths;
    for (const auto& file : walk.files) {
        const std::string_view path = paths.substr(file.path_at, file.path_length);
        if (!keep.contains(platform::name_key(path))) {
            // The name is stored as the disk spells it, not as its key, because the deletion goes
            // by that name.
            stale.extra.push_back({file.folder, std::string(path.substr(file.name_at))});
        }
    }
    return stale;
}

namespace {

template <class Paths>
std::expected<StaleFiles, LauncherError> find_stale(const fs::path& data_folder, const Paths& paths,
                                                    std::stop_token stop) {
    auto walk = walk_data_folder(data_folder, std::move(stop));
    if (!walk) {
        return std::unexpected(walk.error());
    }
    return stale_files_of(std::move(*walk), ManifestPathKeys(paths));
}

}  // namespace

std::expected<StaleFiles, LauncherError> find_stale_files(const fs::path& data_folder,
                                                          const std::vector<std::string>& manifest_paths,
                                                          std::stop_token stop) {
    return find_stale(data_folder, manifest_paths, std::move(stop));
}

std::expected<StaleFiles, LauncherError> find_stale_files(const fs::path& data_folder,
                                                          const ManifestFiles& files, std::stop_token stop) {
    return find_stale(data_folder, files, std::move(stop));
}

std::size_t delete_stale_files(const StaleFiles& stale) {
    // With 3 manifest paths, 3 extra files are deleted but 4 are all left alone. An empty manifest
    // has a count of 0, so any extra file blocks the deletion.
    if (stale.extra.empty() || stale.extra.size() > stale.manifest_path_count) {
        return 0;
    }
    auto root = platform::Folder::open(stale.data_folder);
    if (!root) {
        return 0;
    }
    std::size_t deleted = 0;
    std::optional<std::size_t> open_index;
    std::optional<platform::Folder> folder;
    for (const auto& file : stale.extra) {
        // A folder's files were listed in one go and so stand together in `extra`, which means
        // each folder is reopened once. The index is remembered even when reopening fails, so the
        // rest of that folder's files are skipped without another attempt.
        if (open_index != file.folder) {
            folder = reopen(stale, *root, file.folder);
            open_index = file.folder;
        }
        if (folder && folder->remove_file(file.name)) {
            ++deleted;
        }
    }
    return deleted;
}

std::expected<std::size_t, LauncherError> remove_stale_files(const fs::path& data_folder,
                                                             const std::vector<std::string>& manifest_paths) {
    // No stop token is passed, so the walk cannot be cut short before the extra files are weighed
    // against the manifest.
    auto stale = find_stale_files(data_folder, manifest_paths);
    if (!stale) {
        return std::unexpected(stale.error());
    }
    return delete_stale_files(*stale);
}

std::expected<std::size_t, LauncherError> remove_stale_files(const fs::path& data_folder,
                                                             const ManifestFiles& files) {
    auto stale = find_stale_files(data_folder, files);
    if (!stale) {
        return std::unexpected(stale.error());
    }
    return delete_stale_files(*stale);
}

}  // namespace vaelora
