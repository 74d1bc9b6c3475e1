#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "core/file_entry.hpp"
#include "core/shared_flag.hpp"
#include "download/download_file.hpp"
#include "download/rate_limit.hpp"
#include "net/http_client.hpp"

namespace vaelora {

// Transfers running at the same time in one job.
inline constexpr std::size_t MAX_CONCURRENT_DOWNLOADS = 12;

// What the page hands back from the update check.
struct DownloadRequest {
    std::vector<FileEntry> files;
    std::vector<std::string> manifest_paths;
    std::string version;
};

// What a job needs from the launcher around it.
struct DownloadJobContext {
    EventSink& events;
    SharedFlag cancel_flag;
    SharedFlag download_running;
    TransferSite site;
    // The install state file, where a complete job records its version.
    std::filesystem::path state_file;
    // The speed limit every transfer of the job draws from, started for this job by its caller.
    std::shared_ptr<RateLimit> rate_limit;
    // The stored manifest the files were listed from (catalogue/manifest_copy.hpp): deleted when a file
    // fails its digest once downloaded, so that the next check fetches the manifest whole; kept as the
    // installed release's list after a complete job, and read by the next job to copy files it finds under
    // other names. Empty: none of these.
    std::filesystem::path manifest_copy = {};
};

using ClientFactory = std::function<std::expected<net::HttpClient, LauncherError>()>;

// The job's own client: 15 s to connect, 60 s of silence at most, 16 idle connections per host, no limit on
// a whole request. Falls back to a client with default settings.
[[nodiscard]] std::expected<net::HttpClient, LauncherError> build_download_client(
    const std::optional<std::filesystem::path>& extra_ca_file);

// Entries whose local or temporary paths coincide form a group that must not transfer at the same time.
// For each entry: the next entry of its group in list order, or files.size() when it is the group's last.
[[nodiscard]] std::vector<std::size_t> transfer_chains(const std::vector<FileEntry>& files,
                                                       const std::filesystem::path& data_folder);

// Runs one download job to its end: parallel transfers, one retry pass, then "download-complete" after the
// stale-file cleanup and the install-state save, or "download-error" with DOWNLOAD_FAILURES. Always clears
// `download_running`, also when the job cannot proceed.
void run_download_job(const DownloadJobContext& context, DownloadRequest request,
                      const ClientFactory& make_client);

}  // namespace vaelora
