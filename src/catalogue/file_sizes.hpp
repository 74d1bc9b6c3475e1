#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/manifest_files.hpp"
#include "platform/folder.hpp"

// Comparing the local files' sizes with the manifest's: all the quick pass reads, and the first step of
// every file's verification.
namespace vaelora {

// Metadata reads in flight at once during the quick pass.
inline constexpr std::size_t MAX_PARALLEL_METADATA = 4;

// The folder of the previous entry, kept open (or known not to open): manifests list the files of one
// folder together, so most sizes are read by name relative to it instead of by resolving the whole path
// again, and a missing folder (a first install) costs one attempt instead of one per file. `name` is room
// for the file's name, reused from entry to entry. One per thread.
struct CurrentFolder {
    bool tried = false;
    std::string relative;
    std::optional<platform::FolderLookup> lookup;
    std::string name;
};

// The size of the regular file that `manifest_path` names (links followed); nullopt when it cannot be read.
[[nodiscard]] std::optional<std::uintmax_t> file_size_of(const std::filesystem::path& data_folder,
                                                         std::string_view manifest_path,
                                                         CurrentFolder& folder);

// Sizes only, following links: true when every entry's file has exactly its size. No content is read, and
// the pass ends at the first entry that fails.
[[nodiscard]] bool sizes_match(const std::filesystem::path& data_folder, const ManifestFiles& entries);

}  // namespace vaelora
