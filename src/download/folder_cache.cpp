/*
 * Hands out open folders below the data folder and reuses each while its path still leads to the
 * same one. `reach` looks up the slot under the cache's mutex, checks the kept folder's identity
 * with that mutex released, and walks from the data folder when the check fails. Walks through one
 * slot take turns on its own lock, which is taken before the cache's mutex and never while holding
 * it; keeping that order prevents a deadlock.
 */
#include "download/folder_cache.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "core/text.hpp"

namespace vaelora {

namespace {

// Walks from the data folder to `relative`, one real name at a time.
std::expected<platform::Folder, LauncherError> walk(const std::filesystem::path& data_folder,
                                                    std::string_view relative, bool create) {
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(data_folder, ec);
        if (ec) {
            return std::unexpected(LauncherError::from_io(ec, "cannot create " + path_text(data_folder)));
        }
    }
    auto folder = platform::Folder::open(data_folder);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    // For "a/b" the first round takes "a" and leaves "b"; the second finds no slash, takes "b" and
    // leaves nothing, which ends the loop. An empty path skips it and yields the data folder.
    while (!relative.empty()) {
        const auto slash = relative.find('/');
        const std::string_view component = relative.substr(0, slash);
        relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
        if (create) {
            auto next = folder->make_folder(component);
            if (!next) {
                return std::unexpected(next.error());
            }
            *folder = std::move(*next);
        } else {
            auto next = folder->open_folder(component, platform::FolderLinks::follow);
            if (!next) {
                return std::unexpected(next.error());
            }
            // Two layers of result: the outer one failed to open, the inner one is empty when
            // there is no such folder.
            if (!*next) {
                return std::unexpected(LauncherError::io(path_text(folder->path()) + " holds no folder " +
                                                         std::string(component)));
            }
            *folder = std::move(**next);
        }
    }
    return std::move(*folder);
}

}  // namespace

FolderCache::FolderCache(std::filesystem::path data_folder) : m_data_folder(std::move(data_folder)) {}

std::optional<FolderCache::Kept> FolderCache::kept_in(const Slot& slot) {
    std::lock_guard lock(m_mutex);
    return slot.kept;
}

std::expected<std::shared_ptr<const platform::Folder>, LauncherError> FolderCache::reach(
    std::string_view relative, bool create) {
    // One look at the path instead of a walk: a kept folder serves only while the path still leads to it.
    auto still_there = [](const Kept& kept) {
        return platform::Folder::identity_at(kept.folder->path()) == kept.identity;
    };
    std::string key(relative);
    std::shared_ptr<Slot> slot;
    std::optional<Kept> kept;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_open.find(key);
        if (it == m_open.end()) {
            if (m_open.size() >= FOLDER_CACHE_LIMIT) {
                // Drops only the map's references. A transfer still holding a slot finishes with
                // it, but what it keeps there is no longer found, so the next request for that
                // path walks again.
                m_open.clear();
            }
            it = m_open.emplace(std::move(key), std::make_shared<Slot>()).first;
        }
        slot = it->second;
        kept = slot->kept;
    }
    if (kept && still_there(*kept)) {
        return kept->folder;
    }
    std::lock_guard walking(slot->walk);
    // Looks again after waiting for the lock, since the previous holder may have just walked here.
    // A folder identical to the one that already failed the check above is not tested twice.
    if (auto now = kept_in(*slot); now && (!kept || now->folder != kept->folder) && still_there(*now)) {
        return now->folder;  // reached meanwhile by another transfer
    }
    auto walked = walk(m_data_folder, relative, create);
    if (!walked) {
        return std::unexpected(walked.error());
    }
    auto folder = std::make_shared<const platform::Folder>(std::move(*walked));
    // Without an identity to recognise it by later, it serves this file and is not kept.
    const auto identity = folder->identity();
    std::lock_guard lock(m_mutex);
    // Also clears a stale folder when the new one has no identity.
    slot->kept = identity ? std::optional<Kept>(Kept{folder, *identity}) : std::nullopt;
    return folder;
}

}  // namespace vaelora
