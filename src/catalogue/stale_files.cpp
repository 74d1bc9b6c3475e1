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
#include "storage/install_location.hpp"

namespace vaelora {

namespace {

namespace fs = std::filesystem;

// The manifest's local paths as the file system compares them (platform::name_key), in one text and one
// table: a million paths would otherwise be a million separately allocated strings.
class PathKeys {
  public:
    explicit PathKeys(std::size_t count) {
        std::size_t slots = 16;
        while (slots < count * 2) {
            slots *= 2;
        }
        m_slots.assign(slots, 0);
        m_keys.reserve(count);
    }

    void add(std::string_view key) {
        const std::size_t hash = std::hash<std::string_view>{}(key);
        std::size_t slot = hash & (m_slots.size() - 1);
        for (; m_slots[slot] != 0; slot = (slot + 1) & (m_slots.size() - 1)) {
            if (this->key(m_slots[slot] - 1) == key) {
                return;
            }
        }
        m_keys.push_back({m_text.size(), key.size()});
        m_text.append(key);
        m_slots[slot] = m_keys.size();  // slots hold index + 1; 0 is free
    }

    [[nodiscard]] bool contains(std::string_view key) const {
        const std::size_t hash = std::hash<std::string_view>{}(key);
        for (std::size_t slot = hash & (m_slots.size() - 1); m_slots[slot] != 0;
             slot = (slot + 1) & (m_slots.size() - 1)) {
            if (this->key(m_slots[slot] - 1) == key) {
                return true;
            }
        }
        return false;
    }

  private:
    struct Key {
        std::size_t at;
        std::size_t length;
    };

    [[nodiscard]] std::string_view key(std::size_t i) const {
        return std::string_view(m_text).substr(m_keys[i].at, m_keys[i].length);
    }

    std::string m_text;
    std::vector<Key> m_keys;
    std::vector<std::size_t> m_slots;
};

// A folder still to list: where it was found and its entry in StaleFiles::folders. The parent stays open
// until its last pending sub-folder is opened, so the walk holds at most one descriptor per level.
struct Pending {
    std::shared_ptr<const platform::Folder> parent;
    std::size_t index;
    std::string relative;
};

// Every regular file below the open `root` whose "/"-joined real path `keep` does not hold, links left
// alone; the first listing failure ends the walk. Names found on the disk are compared as they are: a
// name no manifest path can produce is simply not kept.
std::expected<void, LauncherError> list_extra_files(platform::Folder root, const PathKeys& keep,
                                                    const std::stop_token& stop, StaleFiles& stale) {
    stale.folders.push_back({0, std::string()});
    auto list_one = [&](const std::shared_ptr<const platform::Folder>& folder, std::size_t index,
                        const std::string& relative,
                        std::vector<Pending>& pending) -> std::expected<void, LauncherError> {
        auto entries = folder->list();
        if (!entries) {
            return std::unexpected(entries.error());
        }
        // The folder's path and a "/", followed by each name in turn.
        std::string path = relative.empty() ? std::string() : relative + "/";
        const std::size_t prefix = path.size();
        for (auto& entry : *entries) {
            if (entry.kind == platform::FolderEntry::Kind::other) {
                continue;
            }
            path.resize(prefix);
            path += entry.name;
            if (entry.kind == platform::FolderEntry::Kind::folder) {
                stale.folders.push_back({index, std::move(entry.name)});
                pending.push_back({folder, stale.folders.size() - 1, path});
            } else if (!keep.contains(platform::name_key(path))) {
                stale.extra.push_back({index, std::move(entry.name)});
            }
        }
        return {};
    };
    std::vector<Pending> pending;
    if (auto listed = list_one(std::make_shared<const platform::Folder>(std::move(root)), 0, "", pending);
        !listed) {
        return listed;
    }
    while (!pending.empty() && !stop.stop_requested()) {
        Pending next = std::move(pending.back());
        pending.pop_back();
        auto folder = next.parent->open_folder(stale.folders[next.index].name);
        next.parent.reset();
        if (!folder) {
            return std::unexpected(folder.error());
        }
        if (!*folder) {
            continue;  // replaced by a link or removed since it was listed: nothing of ours to walk
        }
        auto listed = list_one(std::make_shared<const platform::Folder>(std::move(**folder)), next.index,
                               next.relative, pending);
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
    for (; index != 0; index = stale.folders[index].parent) {
        chain.push_back(index);
    }
    std::optional<platform::Folder> folder;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        auto next = (folder ? *folder : root).open_folder(stale.folders[*it].name);
        if (!next || !*next) {
            return std::nullopt;
        }
        folder = std::move(**next);
    }
    if (!folder) {
        auto again = platform::Folder::open(stale.data_folder);
        return again ? std::optional(std::move(*again)) : std::nullopt;
    }
    return folder;
}

}  // namespace

namespace {

// The listing for `count` manifest paths, the i-th of which `path_at(i)` gives.
template <class PathAt>
std::expected<StaleFiles, LauncherError> find_stale(const fs::path& data_folder, std::size_t count,
                                                    const PathAt& path_at, std::stop_token stop) {
    StaleFiles stale;
    stale.data_folder = data_folder;
    stale.manifest_path_count = count;
    std::error_code ec;
    fs::file_status status = fs::status(data_folder, ec);
    if (ec || status.type() != fs::file_type::directory) {
        return stale;
    }
    auto root = platform::Folder::open(data_folder);
    if (!root) {
        return std::unexpected(root.error());
    }
    PathKeys keep(count);
    for (std::size_t i = 0; i < count; ++i) {
        keep.add(platform::name_key(data_relative_path(path_at(i))));
    }
    if (auto listed = list_extra_files(std::move(*root), keep, stop, stale); !listed) {
        return std::unexpected(listed.error());
    }
    return stale;
}

}  // namespace

std::expected<StaleFiles, LauncherError> find_stale_files(const fs::path& data_folder,
                                                          const std::vector<std::string>& manifest_paths,
                                                          std::stop_token stop) {
    return find_stale(
        data_folder, manifest_paths.size(),
        [&](std::size_t i) -> std::string_view { return manifest_paths[i]; }, std::move(stop));
}

std::expected<StaleFiles, LauncherError> find_stale_files(const fs::path& data_folder,
                                                          const ManifestFiles& files, std::stop_token stop) {
    return find_stale(
        data_folder, files.size(), [&](std::size_t i) { return files.path(i); }, std::move(stop));
}

std::size_t delete_stale_files(const StaleFiles& stale) {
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

std::expected<std::size_t, LauncherError> remove_stale_files(const std::vector<std::string>& manifest_paths) {
    return remove_stale_files(data_dir(), manifest_paths);
}

}  // namespace vaelora
