#include "catalogue/update_check.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "catalogue/data_path.hpp"
#include "catalogue/remote.hpp"
#include "catalogue/stale_files.hpp"
#include "catalogue/verify.hpp"
#include "core/saturating.hpp"
#include "core/sha256.hpp"
#include "platform/files.hpp"

namespace vaelora {

namespace {

namespace fs = std::filesystem;

// Whether the local file of `entry` is exactly the release's file; any failure to examine it is "no".
bool file_is_good(const fs::path& data_folder, const FileEntry& entry, std::span<std::byte> buffer) {
    fs::path local = data_file_path(data_folder, entry.path);
    std::error_code ec;
    std::uintmax_t size = fs::file_size(local, ec);
    if (ec || size != entry.size) {
        return false;
    }
    auto digest = sha256_file(local, buffer);
    return digest && digest_matches(entry.sha256, *digest);
}

// The folder of the previous entry, kept open: manifests list the files of one folder together, so most
// sizes are read by name relative to it instead of by resolving the whole path again.
struct CurrentFolder {
    std::string relative;
    std::optional<platform::FolderLookup> lookup;
};

// The size of the regular file that `manifest_path` names (links followed); nullopt when it cannot be read.
std::optional<std::uintmax_t> file_size_of(const fs::path& data_folder, std::string_view manifest_path,
                                           CurrentFolder& folder) {
    const std::string relative = data_relative_path(manifest_path);
    const auto slash = relative.rfind('/');
    if (relative.empty()) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(data_folder, ec);
        return ec ? std::nullopt : std::optional(size);
    }
    const std::string_view parent =
        slash == std::string::npos ? std::string_view() : std::string_view(relative).substr(0, slash);
    if (!folder.lookup || folder.relative != parent) {
        folder.relative.assign(parent);
        folder.lookup = platform::FolderLookup::open(data_file_path(data_folder, parent));
    }
    if (!folder.lookup) {
        return std::nullopt;
    }
    return folder.lookup->regular_file_size(slash == std::string::npos ? relative
                                                                       : relative.substr(slash + 1));
}

// Metadata reads in flight at once during the quick pass.
constexpr std::size_t MAX_PARALLEL_METADATA = 4;

}  // namespace

Json to_json(const UpdateCheckResult& result) {
    Json out = Json::object();
    out["local_version"] = result.local_version ? Json(*result.local_version) : Json(nullptr);
    out["remote_version"] = result.remote_version;
    out["up_to_date"] = result.up_to_date;
    Json files = Json::array();
    for (const auto& entry : result.files_to_download) {
        files.push_back(to_json(entry));
    }
    out["files_to_download"] = std::move(files);
    out["total_bytes"] = result.total_bytes;
    out["manifest_paths"] = result.manifest_paths;
    return out;
}

bool sizes_match(const fs::path& data_folder, const std::vector<FileEntry>& entries) {
    // Only the verdict matters, so the metadata reads are spread over a few threads and all stop at the
    // first entry that fails; no file content is read.
    constexpr std::size_t BLOCK = 256;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto worker = [&] {
        CurrentFolder folder;
        for (std::size_t start = next.fetch_add(BLOCK); start < entries.size() && !failed;
             start = next.fetch_add(BLOCK)) {
            const std::size_t end = std::min(start + BLOCK, entries.size());
            for (std::size_t i = start; i < end; ++i) {
                if (file_size_of(data_folder, entries[i].path, folder) != entries[i].size) {
                    failed = true;
                    return;
                }
            }
        }
    };
    const std::size_t threads =
        std::min<std::size_t>(MAX_PARALLEL_METADATA, (entries.size() + BLOCK - 1) / BLOCK);
    if (threads <= 1) {
        worker();
    } else {
        std::vector<std::jthread> workers;
        for (std::size_t t = 0; t < threads; ++t) {
            workers.emplace_back(worker);
        }
    }
    return !failed;
}

std::vector<FileEntry> verify_files(const fs::path& data_folder, const std::vector<FileEntry>& entries,
                                    const VerifyProgress& progress, std::size_t parallel) {
    const std::size_t total = entries.size();
    std::atomic<std::size_t> next{0};
    // Counting, recording the outcome and reporting happen as one step, so the reported counts rise in
    // the order the reports are made and the outcomes are listed in the same order.
    std::mutex finish_mutex;
    std::size_t done = 0;
    std::vector<FileEntry> to_download;

    auto worker = [&] {
        std::vector<std::byte> buffer(VERIFY_BUFFER_SIZE);
        for (std::size_t i = next++; i < total; i = next++) {
            bool good = file_is_good(data_folder, entries[i], buffer);
            std::lock_guard lock(finish_mutex);
            ++done;
            if (!good) {
                to_download.push_back(entries[i]);
            }
            if (progress) {
                try {
                    progress(done, total);
                } catch (...) {
                    // A report that cannot be delivered changes nothing about the check.
                }
            }
        }
    };
    std::size_t threads = std::min(std::max<std::size_t>(parallel, 1), total);
    if (threads <= 1) {
        if (total > 0) {
            worker();
        }
        return to_download;
    }
    {
        std::vector<std::jthread> workers;
        workers.reserve(threads);
        for (std::size_t t = 0; t < threads; ++t) {
            workers.emplace_back(worker);
        }
    }
    return to_download;
}

std::expected<UpdateCheckResult, LauncherError> check_updates(const net::HttpClient& client,
                                                              const UpdateCheckRequest& request,
                                                              const VerifyProgress& progress) {
    auto remote_version = fetch_remote_version(client, request.content_base_url);
    if (!remote_version) {
        return std::unexpected(remote_version.error());
    }
    auto manifest = fetch_manifest(client, request.content_base_url);
    if (!manifest) {
        return std::unexpected(manifest.error());
    }

    UpdateCheckResult result;
    result.local_version = request.installed_version;
    result.remote_version = std::move(*remote_version);
    const bool version_current =
        request.installed_version && *request.installed_version == result.remote_version;

    result.manifest_paths.reserve(manifest->files.size());
    for (const auto& entry : manifest->files) {
        result.manifest_paths.push_back(entry.path);
    }

    bool quick_ok = false;
    std::optional<std::expected<StaleFiles, LauncherError>> stale;
    if (!request.full_verify && version_current) {
        // The cleanup's listing reads only metadata too, so it runs beside the quick pass; its result is
        // used only if the quick pass finds the installation complete.
        std::jthread finder([&](std::stop_token stop) {
            stale = find_stale_files(request.data_folder, result.manifest_paths, stop);
        });
        quick_ok = sizes_match(request.data_folder, manifest->files);
        if (quick_ok) {
            finder.join();  // a destroyed jthread would ask the listing to stop first
        } else {
            finder.request_stop();
        }
    }
    if (!quick_ok) {
        result.files_to_download = verify_files(request.data_folder, manifest->files, progress);
    }
    for (const auto& entry : result.files_to_download) {
        result.total_bytes = saturating_add(result.total_bytes, entry.size);
    }
    result.up_to_date = result.files_to_download.empty() && version_current;
    if (result.up_to_date) {
        if (quick_ok) {
            if (stale && stale->has_value()) {
                (void)delete_stale_files(stale->value());
            }
        } else {
            (void)remove_stale_files(request.data_folder, result.manifest_paths);
        }
    }
    return result;
}

}  // namespace vaelora
