#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/file_entry.hpp"
#include "download/job_progress.hpp"
#include "download/rate_limit.hpp"
#include "net/http_client.hpp"

namespace vaelora {

class DeltaTransfer;
class FolderCache;
struct AddressTransfer;

// The disk starts writing a file's bytes every this many, and the rest of a file at least this long when it
// is complete, so that the job's flush before it records the version finds little left to write. Smaller
// files are left to that flush: asking for each of them cost more than it saved (4,000 x 64 KiB: a third
// more system time and a slower job).
inline constexpr std::uint64_t WRITE_BACK_STEP = 8 * 1024 * 1024;

// Where a job's files come from and go to.
struct TransferSite {
    // The content server's root (no trailing "/").
    std::string base_url;
    // The folder manifest paths are resolved below.
    std::filesystem::path data_folder;
    // Further addresses serving the same tree, in order of preference after `base_url` (a download job
    // moves a failing or slow file's transfer to them; net/content_addresses.hpp).
    std::vector<std::string> other_base_urls = {};

    // Every address, the preferred first.
    [[nodiscard]] std::vector<std::string> addresses() const {
        std::vector<std::string> all{base_url};
        all.insert(all.end(), other_base_urls.begin(), other_base_urls.end());
        return all;
    }
};

// Brings one entry to its place below the data folder: the folders on its way are created where missing
// (links to folders followed), an entry whose path names the data folder itself fails at once (IO), and a
// link, pipe or other non-file at the temporary name, or a temporary file with a second name (a hard link),
// is removed, never written through. Streams it into
// its temporary file (resuming a shorter partial file with a ranged request), digests it on the way, and
// renames it over the target only when the digest matches. Adds every byte written or resumed to
// `progress.completed_bytes`. Every received piece is drawn from `rate_limit` before it is kept, so a
// cancellation also ends a wait for the limit. A transfer stopped by cancellation, the network or a write
// failure keeps its temporary file for a later resume; a write that finds the disk full also sets
// `progress.disk_full`. With `delta`, its cheaper routes are tried first (download/delta_transfer.hpp).
// The disk is asked to start writing a large file while it arrives and when it is complete; making it
// durable is the job's flush. With `folders` (one per job, its data folder the site's), the folders on the
// way are reached through it rather than walked afresh (download/folder_cache.hpp). With `watch`, the
// received bytes are counted there and its stop flag ends the transfer (CANCELLED, the temporary file kept
// for a resume at another address).
[[nodiscard]] std::expected<void, LauncherError> download_file(
    const net::HttpClient& client, const FileEntry& entry, const TransferSite& site, JobProgress& progress,
    RateLimit& rate_limit, const std::atomic<bool>& cancel_flag, DeltaTransfer* delta = nullptr,
    FolderCache* folders = nullptr, AddressTransfer* watch = nullptr);

// Deletes the entry's temporary file, if any (reached as download_file reaches it, creating nothing).
void remove_temporary_file(const TransferSite& site, const FileEntry& entry, FolderCache* folders = nullptr);

}  // namespace vaelora
