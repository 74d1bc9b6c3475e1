#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"
#include "platform/folder.hpp"

namespace vaelora {

// Open folders kept in one job's cache at most; past it the cache starts afresh (folders in use stay open
// with their transfers).
inline constexpr std::size_t FOLDER_CACHE_LIMIT = 128;

// The folders of one job's files, each reached once from the data folder and kept open for the files
// below it, instead of a walk from the data folder for every file. A kept folder is used only while its
// path still leads to it: one moved away, removed or replaced (by a link or anything else) in the meantime
// is reached again, exactly as a first walk would reach it, so a file never lands in a folder that is no
// longer where its path points. Shared by a job's transfers.
class FolderCache {
  public:
    explicit FolderCache(std::filesystem::path data_folder);

    // The folder `relative` ("a/b"; empty: the data folder itself) below the data folder. With `create`,
    // every missing folder on the way is created (the data folder too) and links to folders are followed
    // (the player may have moved a big folder elsewhere and linked it back); without it nothing is created
    // and a missing folder is an IO error.
    [[nodiscard]] std::expected<std::shared_ptr<const platform::Folder>, LauncherError> reach(
        std::string_view relative, bool create);

  private:
    // A folder kept open and the identity it had when it was reached.
    struct Kept {
        std::shared_ptr<const platform::Folder> folder;
        platform::FolderIdentity identity;
    };
    // One folder's place in the cache. Its own lock is held over a walk to it, so the transfers that start
    // together in a new folder wait for one walk, while transfers in other folders go on.
    struct Slot {
        std::mutex walk;
        std::optional<Kept> kept;  // under the cache's lock
    };

    [[nodiscard]] std::optional<Kept> kept_in(const Slot& slot);

    std::filesystem::path m_data_folder;
    std::mutex m_mutex;  // the map and every slot's `kept`, held for moments only
    std::unordered_map<std::string, std::shared_ptr<Slot>> m_open;
};

}  // namespace vaelora
