#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/manifest_files.hpp"
#include "core/error.hpp"

namespace vaelora {

// How deep the walks of the data folder go; a deeper folder ends the walk with an IO error.
inline constexpr std::size_t MAX_FOLDER_DEPTH = 256;

// Deletes every regular file below the data folder that no manifest path names, and returns how many were
// deleted. The folder is walked by the names found on the disk, each folder opened below the one listing
// it: links are neither followed nor deleted, a folder replaced by a link during the walk is not entered,
// folders are kept (also when emptied), read-only files are deleted, and a file that cannot be deleted is
// skipped. A file whose name no manifest path can produce is an extra file like any other. Nothing is
// deleted when the folder holds more unnamed files than the manifest has paths: a manifest emptied or cut
// short on the server must not wipe the installed game. A missing data folder deletes nothing; a folder
// that cannot be listed, or a folder more than MAX_FOLDER_DEPTH levels below the data folder, is an IO error
// naming the folder, raised before any deletion.
[[nodiscard]] std::expected<std::size_t, LauncherError> remove_stale_files(
    const std::filesystem::path& data_folder, const std::vector<std::string>& manifest_paths);
// The same with the paths of a manifest's records.
[[nodiscard]] std::expected<std::size_t, LauncherError> remove_stale_files(
    const std::filesystem::path& data_folder, const ManifestFiles& files);

// The two halves of remove_stale_files, for a caller that looks for the files while it reads other metadata.
struct StaleFiles {
    // A folder below the data folder by its real name; folders[0] is the data folder itself.
    struct FolderName {
        std::size_t parent = 0;
        std::string name;
    };
    // An unnamed regular file: its folder (an index into `folders`) and its real name.
    struct Extra {
        std::size_t folder = 0;
        std::string name;
    };
    std::filesystem::path data_folder;
    std::vector<FolderName> folders;
    // In the order they were found.
    std::vector<Extra> extra;
    std::size_t manifest_path_count = 0;
};
// Lists the files remove_stale_files would delete, deleting nothing; stops early (with what it has) when
// `stop` is requested.
[[nodiscard]] std::expected<StaleFiles, LauncherError> find_stale_files(
    const std::filesystem::path& data_folder, const std::vector<std::string>& manifest_paths,
    std::stop_token stop = {});
[[nodiscard]] std::expected<StaleFiles, LauncherError> find_stale_files(
    const std::filesystem::path& data_folder, const ManifestFiles& files, std::stop_token stop = {});
// find_stale_files in two steps, so that the walk over the disk, which needs no manifest, can run while the
// manifest arrives: every folder and every regular file below the data folder, then those files that no
// path of `files` names. Together they give what find_stale_files gives.
struct DataFolderWalk {
    struct File {
        std::size_t folder = 0;   // into listing.folders
        std::size_t path_at = 0;  // its "/"-joined path below the data folder, in `paths`
        std::size_t path_length = 0;
        std::size_t name_at = 0;  // where its name begins in that path
    };
    StaleFiles listing;  // the folders; no extra files yet
    std::string paths;
    std::vector<File> files;
};
[[nodiscard]] std::expected<DataFolderWalk, LauncherError> walk_data_folder(
    const std::filesystem::path& data_folder, std::stop_token stop = {});
// The manifest's local paths as the file system compares them (platform::name_key), in one text and one
// table: a million paths would otherwise be a million separately allocated strings.
class ManifestPathKeys {
  public:
    explicit ManifestPathKeys(const ManifestFiles& files);
    explicit ManifestPathKeys(const std::vector<std::string>& paths);

    [[nodiscard]] bool contains(std::string_view key) const;
    // How many paths the manifest lists (repeated ones included).
    [[nodiscard]] std::size_t path_count() const { return m_path_count; }

  private:
    struct Key {
        std::size_t at;
        std::size_t length;
    };

    explicit ManifestPathKeys(std::size_t count);
    void add_path(std::string_view path);
    void add(std::string_view key);
    [[nodiscard]] std::string_view key(std::size_t i) const;

    std::size_t m_path_count = 0;
    std::string m_text;
    std::vector<Key> m_keys;
    std::vector<std::size_t> m_slots;  // index + 1 into m_keys; 0 is free
};
[[nodiscard]] StaleFiles stale_files_of(DataFolderWalk walk, const ManifestPathKeys& keep);
// Deletes them unless they outnumber the manifest's paths; the number deleted.
std::size_t delete_stale_files(const StaleFiles& stale);

}  // namespace vaelora
