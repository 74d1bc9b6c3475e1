#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/file_entry.hpp"
#include "download/download_file.hpp"
#include "download/job_progress.hpp"
#include "download/rate_limit.hpp"
#include "net/http_client.hpp"
#include "platform/folder.hpp"

// Updates that cost the bytes that changed. Before a file is downloaded whole, a job tries two cheaper ways:
// a copy of an installed file that already holds the wanted digest (a file renamed or duplicated by the
// release), and a rebuild from the old copy at the file's own path: the server's chunk index for the new
// content says which chunks the old copy already holds, and only the others are fetched, by single-range
// requests against the unchanged data file. The manifest's digest decides in every case; whatever goes
// wrong on these routes (no index, a hostile index, a server that ignores ranges, a damaged chunk) ends in
// the whole-file download, never in a wrong file.
namespace vaelora {

// Smaller files are always downloaded: they cost little, and a job of a million small files keeps no list
// of their digests.
inline constexpr std::uint64_t COPY_BY_DIGEST_MIN_SIZE = 64 * 1024;

// A rebuild fetching more than this share of the file is not worth its requests: the file goes whole.
inline constexpr std::uint64_t DELTA_MAX_FETCH_PERCENT = 60;

// After a complete job: keeps the check's manifest copy (the release just installed) as the installed
// manifest, by a hard link where the file system has them. Best effort.
void keep_installed_manifest(const std::filesystem::path& manifest_copy);

// The file an entry is being written to, as the transfer opened it.
struct TransferTarget {
    const platform::Folder& folder;
    // The entry's file name and its temporary name in that folder.
    std::string_view name;
    std::string_view temp;
    // The content address this attempt of the file's transfer is on (no trailing "/").
    std::string_view base_url;
};

// The shared state of one job's cheaper routes; one per job, used by all its transfers at once.
class DeltaTransfer {
  public:
    // `files` are the job's entries (only their digests are kept); `manifest_copy` the check's copy of the
    // manifest (empty: no copy by digest); `installed_version` the version the install state names.
    DeltaTransfer(TransferSite site, const std::vector<FileEntry>& files, std::filesystem::path manifest_copy,
                  std::string installed_version);

    // Tries the cheaper routes for `entry`. True: the file is in place, its digest checked. False: neither
    // applies or one fell back; the temporary file is then as the whole-file transfer expects it and that
    // transfer must follow. An error (cancelled, a network failure amid the ranges, a local failure) keeps
    // the temporary file's checked bytes for the next attempt, as the whole-file transfer does.
    [[nodiscard]] std::expected<bool, LauncherError> transfer(const net::HttpClient& client,
                                                              const FileEntry& entry,
                                                              const TransferTarget& target,
                                                              JobProgress& progress, RateLimit& rate_limit,
                                                              const std::atomic<bool>& cancel_flag);

  private:
    [[nodiscard]] std::expected<bool, LauncherError> copy_by_digest(const FileEntry& entry,
                                                                    const TransferTarget& target,
                                                                    JobProgress& progress,
                                                                    const std::atomic<bool>& cancel_flag);
    [[nodiscard]] std::expected<bool, LauncherError> rebuild(const net::HttpClient& client,
                                                             const FileEntry& entry,
                                                             const TransferTarget& target, platform::File old,
                                                             JobProgress& progress, RateLimit& rate_limit,
                                                             const std::atomic<bool>& cancel_flag);
    // Installed files (manifest paths) by digest, restricted to the job's digests; read once.
    const std::unordered_multimap<std::string, std::string>& installed_by_digest();

    TransferSite m_site;
    std::filesystem::path m_manifest_copy;
    std::string m_installed_version;
    std::unordered_map<std::string, std::uint64_t> m_wanted;  // the job's digests and sizes
    std::once_flag m_installed_once;
    std::unordered_multimap<std::string, std::string> m_installed;
    // The index of one entry, or nothing when the server refused it.
    [[nodiscard]] std::expected<std::optional<std::string>, LauncherError> fetch_index(
        const net::HttpClient& client, const FileEntry& entry, const std::string& digest,
        std::string_view base_url, RateLimit& rate_limit, const std::atomic<bool>& cancel_flag);

    // Whether the server keeps indexes: unknown until its first answer, which one transfer waits for while
    // the others wait for it, so that a server without indexes is asked once per job.
    enum class IndexServer { unknown, serves, refuses };
    std::atomic<IndexServer> m_index_server{IndexServer::unknown};
    std::mutex m_first_index;
    // Addresses where an index request failed without an answer (no connection, a time-out, a 5xx): asked
    // no more in this job, while the other addresses still are.
    std::mutex m_failed_mutex;
    std::vector<std::string> m_index_failed_at;
};

}  // namespace vaelora
