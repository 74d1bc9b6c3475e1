/*
 * Splits a manifest path into parent folder and file name, and reads the size through the parent
 * kept open in the caller's CurrentFolder. Only the relative parent is compared between calls, so
 * a CurrentFolder must stay with one data folder. sizes_match gives each worker its own and
 * records any mismatch as a stop request, which doubles as the verdict.
 */
#include "catalogue/file_sizes.hpp"

#include <vector>

#include "catalogue/data_path.hpp"
#include "core/parallel_loop.hpp"

namespace vaelora {

namespace fs = std::filesystem;

std::optional<std::uintmax_t> file_size_of(const fs::path& data_folder, std::string_view manifest_path,
                                           CurrentFolder& folder) {
    std::string rewritten;
    std::string_view relative = manifest_path;
    if (!keeps_every_component(manifest_path)) {
        rewritten = data_relative_path(manifest_path);
        relative = rewritten;
    }
    if (relative.empty()) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(data_folder, ec);
        return ec ? std::nullopt : std::optional(size);
    }
    const auto slash = relative.rfind('/');
    const std::string_view parent =
        slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
    // A fresh CurrentFolder and the data folder itself both have an empty `relative`; without
    // `tried`, a first entry "a.bin" would never open its folder.
    if (!folder.tried || folder.relative != parent) {
        folder.tried = true;
        folder.relative.assign(parent);
        folder.lookup = platform::FolderLookup::open(data_file_path(data_folder, parent));
    }
    if (!folder.lookup) {
        return std::nullopt;
    }
    folder.name.assign(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    return folder.lookup->regular_file_size(folder.name);
}

bool sizes_match(const fs::path& data_folder, const ManifestFiles& entries) {
    // Only the verdict matters, so the metadata reads are spread over a few threads and all stop at the
    // first entry that fails; no file content is read.
    ParallelOptions options{.workers = MAX_PARALLEL_METADATA, .chunk = 256, .stop = {}};
    // Copies of a stop_source share one state, so a request through `failed` also reaches
    // `options.stop`.
    std::stop_source failed = options.stop;
    std::vector<CurrentFolder> folders(MAX_PARALLEL_METADATA);
    parallel_for(entries.size(), options, [&](std::size_t i, std::size_t worker) {
        bool good = false;
        try {
            // nullopt equals no size, so a missing file fails even an entry of size 0.
            good = file_size_of(data_folder, entries.path(i), folders[worker]) == entries.file_size(i);
        } catch (...) {
            // No memory to examine it: the full verification decides.
        }
        if (!good) {
            failed.request_stop();
        }
    });
    return !failed.stop_requested();
}

}  // namespace vaelora
