#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"

// File operations whose durability guarantees differ per operating system (posix/, windows/).
namespace vaelora::platform {

// Creates `path`, which must not exist yet, writes all of `content` and forces it to the disk before
// returning. When `permissions_of` names an existing file, the new file gets the same permissions. On
// failure the IO error is returned and a file this call created is removed again.
[[nodiscard]] std::expected<void, LauncherError> create_file_durably(
    const std::filesystem::path& path, std::string_view content, const std::filesystem::path& permissions_of);

// Opens `out` on a new file at `path` for writing bytes; the file must not exist yet (a file or link left
// there is not written through). On failure `out` stays closed and errno says why.
void open_new_file(std::ofstream& out, const std::filesystem::path& path);

// Makes the renames done in `folder` durable. Best effort: failures are ignored.
void sync_folder(const std::filesystem::path& folder);
// The same, reporting a failure: for a writer that must not call a rename done until it is on the disk.
[[nodiscard]] std::expected<void, LauncherError> flush_folder(const std::filesystem::path& folder);

// Renames the file `from` over `to` in the same folder (a link at `to` is replaced, never followed). Where
// the system can write the rename through at once (Windows) it does; elsewhere flush_folder makes it durable.
[[nodiscard]] std::expected<void, LauncherError> replace_file(const std::filesystem::path& from,
                                                              const std::filesystem::path& to);

// One entry of a folder listing, typed without following links.
struct FolderEntry {
    enum class Kind { folder, regular_file, other };  // other: links, devices, pipes, ...
    std::string name;                                 // UTF-8
    Kind kind = Kind::other;
};

// A folder held open so that the metadata of its entries is read by name, without resolving the whole
// path again for every file (a check of 100,000 small files spends most of its time there otherwise).
class FolderLookup {
  public:
    // Opens `folder` (links followed); nullopt when it cannot be opened as a folder.
    [[nodiscard]] static std::optional<FolderLookup> open(const std::filesystem::path& folder);
    ~FolderLookup();
    FolderLookup(FolderLookup&& other) noexcept;
    FolderLookup& operator=(FolderLookup&& other) noexcept;
    FolderLookup(const FolderLookup&) = delete;
    FolderLookup& operator=(const FolderLookup&) = delete;

    // The length of the entry `name` (one path component) when it is a regular file, links followed;
    // nullopt when it is missing, is not a regular file or cannot be examined.
    [[nodiscard]] std::optional<std::uintmax_t> regular_file_size(const std::string& name) const;

  private:
    FolderLookup() = default;
    std::filesystem::path m_folder;
    int m_fd = -1;  // the open folder where the system has descriptors
};

}  // namespace vaelora::platform
