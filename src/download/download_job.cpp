#include "download/download_job.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <numeric>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "catalogue/data_path.hpp"
#include "catalogue/manifest_copy.hpp"
#include "catalogue/stale_files.hpp"
#include "core/clock.hpp"
#include "core/parallel_loop.hpp"
#include "core/saturating.hpp"
#include "core/text.hpp"
#include "download/delta_transfer.hpp"
#include "download/folder_cache.hpp"
#include "download/job_progress.hpp"
#include "download/transfer_paths.hpp"
#include "net/content_addresses.hpp"
#include "platform/folder.hpp"
#include "storage/local_state.hpp"

namespace vaelora {

namespace {

constexpr std::chrono::seconds CONNECT_TIMEOUT{15};
constexpr std::chrono::seconds READ_TIMEOUT{60};
constexpr std::size_t MAX_IDLE_PER_HOST = 16;

// Paths that name one file: compared without letter case, as the file systems of some platforms do.
std::string path_key(const std::filesystem::path& path) {
    const auto text = path.generic_u8string();
    return ascii_lower(std::string(text.begin(), text.end()));
}

std::uint64_t saturating_total(const std::vector<FileEntry>& files) {
    std::uint64_t total = 0;
    for (const auto& entry : files) {
        total = saturating_add(total, entry.size);
    }
    return total;
}

// Clears `download_running` when the transfer phase is over, or when the job ends in any other way.
class RunningFlagGuard {
  public:
    explicit RunningFlagGuard(SharedFlag flag) : m_flag(std::move(flag)) {}
    ~RunningFlagGuard() { release(); }
    RunningFlagGuard(const RunningFlagGuard&) = delete;
    RunningFlagGuard& operator=(const RunningFlagGuard&) = delete;

    void release() {
        if (m_flag) {
            m_flag->store(false, std::memory_order_release);
            m_flag.reset();
        }
    }

  private:
    SharedFlag m_flag;
};

class Job {
  public:
    Job(const DownloadJobContext& context, DownloadRequest& request,
        std::expected<net::HttpClient, LauncherError>& client, std::shared_ptr<JobProgress> progress)
        : m_context(context),
          m_request(request),
          m_client(client),
          m_files_total(request.files.size()),
          m_progress(std::move(progress)),
          m_rate_limit(context.rate_limit ? context.rate_limit : std::make_shared<RateLimit>()),
          m_delta(context.site, request.files, context.manifest_copy,
                  load_state(context.state_file).version.value_or("")),
          m_folders(context.site.data_folder),
          m_health(context.site.addresses()) {
        try {
            m_health.start_watching([limit = m_rate_limit] { return !limit->limit(); });
        } catch (...) {
            // No thread to watch the transfers: files still move on when their transfers fail.
        }
    }

    // Every entry once, at most MAX_CONCURRENT_DOWNLOADS at a time, taken in list order; the failures are
    // kept per entry, so they come out in list order.
    std::vector<std::unique_ptr<LauncherError>> transfer_all() {
        const auto& files = m_request.files;
        const std::size_t n = files.size();
        std::vector<std::unique_ptr<LauncherError>> failures(n);
        const auto next_in_group = transfer_chains(files, m_context.site.data_folder);
        std::vector<bool> follows(n, false);
        for (std::size_t i = 0; i < n; ++i) {
            if (next_in_group[i] != n) {
                follows[next_in_group[i]] = true;
            }
        }
        ParallelOptions options{.workers = MAX_CONCURRENT_DOWNLOADS, .chunk = 1, .stop = {}};
        std::stop_source stop = options.stop;
        parallel_for(n, options, [&](std::size_t i, std::size_t /*worker*/) {
            if (follows[i]) {
                return;  // transferred after the earlier entries of its group, by their worker
            }
            for (std::size_t member = i; member != n; member = next_in_group[member]) {
                auto result = attempt(files[member]);
                if (!result) {
                    failures[member] = std::make_unique<LauncherError>(std::move(result.error()));
                }
            }
            if (m_progress->disk_full.load(std::memory_order_acquire)) {
                stop.request_stop();  // every further write would fail the same way
            }
        });
        return failures;
    }

    // One sequential pass over the failures: each file is tried once more from zero, unless the job was
    // cancelled. The messages of the files still failed.
    std::vector<std::string> retry(const std::vector<std::unique_ptr<LauncherError>>& failures) {
        std::vector<std::string> messages;
        for (std::size_t i = 0; i < failures.size(); ++i) {
            if (!failures[i]) {
                continue;
            }
            const FileEntry& entry = m_request.files[i];
            if (m_context.cancel_flag->load(std::memory_order_acquire)) {
                messages.push_back(entry.path + ": cancelled");
                continue;
            }
            remove_temporary_file(m_context.site, entry, &m_folders);
            auto result = attempt(entry, true);
            if (!result) {
                messages.push_back(entry.path + ": " + result.error().message());
            }
        }
        return messages;
    }

  private:
    // One file at the job's addresses: a transfer that fails moves on to the next healthy address the file
    // has not failed on (resuming its partial file there, unless its digest differed) and the failed address
    // is skipped for the rest of the job; a transfer much slower than another address delivers moves without
    // that address counting as failed. The last address's failure when none is left. With one address, one
    // plain transfer.
    std::expected<void, LauncherError> transfer_at_addresses(const FileEntry& entry, std::vector<bool>& tried,
                                                             bool retry_pass) {
        if (m_health.size() == 1) {
            return download_file(*m_client, entry, m_context.site, *m_progress, *m_rate_limit,
                                 *m_context.cancel_flag, &m_delta, &m_folders);
        }
        // Each address at most once per pass for this file, and a bound on moves for slowness.
        constexpr int MAX_SLOW_MOVES = 4;
        tried.resize(m_health.size(), false);
        if (retry_pass && !m_health.choose(tried, true)) {
            tried.assign(m_health.size(), false);  // every address failed this file: the retry tries afresh
        }
        std::optional<LauncherError> last;
        std::optional<std::size_t> left_for_slowness;
        int slow_moves = 0;
        for (;;) {
            std::optional<std::size_t> address;
            if (left_for_slowness) {
                std::vector<bool> elsewhere = tried;
                elsewhere[*left_for_slowness] = true;
                address = m_health.choose(elsewhere, false);
            }
            if (!address) {
                // The retry pass prefers an address the file has not failed on, healthy or not.
                address = m_health.choose(tried, retry_pass && !last);
            }
            if (!address) {
                return std::unexpected(last ? *last
                                            : LauncherError::other("no content server address is left"));
            }
            TransferSite site{m_health.addresses()[*address], m_context.site.data_folder};
            auto watch = m_health.begin(*address);
            auto result = download_file(*m_client, entry, site, *m_progress, *m_rate_limit,
                                        *m_context.cancel_flag, &m_delta, &m_folders, watch.get());
            m_health.end(watch);
            if (result || m_context.cancel_flag->load(std::memory_order_acquire)) {
                return result;
            }
            const Abandon why = watch->stop.load(std::memory_order_acquire)
                                    ? watch->reason.load(std::memory_order_relaxed)
                                    : Abandon::no;
            // A transfer told to stop ended as CANCELLED: it was the address's time-out, not the player's.
            LauncherError error = why != Abandon::no ? LauncherError::network_timeout() : result.error();
            if (why == Abandon::slow && slow_moves < MAX_SLOW_MOVES) {
                ++slow_moves;
                left_for_slowness = *address;  // the partial file is resumed at a faster address
                continue;
            }
            if (!fails_over(error) && why == Abandon::no) {
                return std::unexpected(std::move(error));
            }
            m_health.mark_failed(*address);
            tried[*address] = true;
            left_for_slowness.reset();
            last = std::move(error);
        }
    }

    // One transfer; a success is counted and announced.
    std::expected<void, LauncherError> attempt(const FileEntry& entry, bool retry_pass = false) {
        std::expected<void, LauncherError> result;
        if (!m_client) {
            result = std::unexpected(m_client.error());
        } else {
            try {
                std::vector<bool> tried;
                if (retry_pass) {
                    std::lock_guard lock(m_tried_lock);
                    if (auto found = m_tried.find(entry.path); found != m_tried.end()) {
                        tried = std::move(found->second);
                    }
                }
                result = transfer_at_addresses(entry, tried, retry_pass);
                if (!result && !retry_pass && m_health.size() > 1) {
                    std::lock_guard lock(m_tried_lock);
                    m_tried[entry.path] = std::move(tried);
                }
            } catch (const std::exception& ex) {
                result = std::unexpected(
                    LauncherError::other(std::string("transfer ended abnormally: ") + ex.what()));
            } catch (...) {
                result = std::unexpected(LauncherError::other("transfer ended abnormally"));
            }
        }
        if (!result && result.error().kind() == ErrorKind::hash_mismatch &&
            !m_context.manifest_copy.empty()) {
            // The server's file differs from the listed digest: the listing may be a stale or damaged copy.
            forget_manifest_copy(m_context.manifest_copy);
        }
        if (result) {
            std::uint64_t done = m_progress->files_done.fetch_add(1, std::memory_order_acq_rel) + 1;
            try {
                Json payload = Json::object();
                payload["path"] = entry.path;
                payload["files_done"] = done;
                payload["files_total"] = m_files_total;
                m_context.events.emit("file-completed", payload);
            } catch (...) {
                // The file is in place; only its announcement was lost (no memory for it).
            }
        }
        return result;
    }

    const DownloadJobContext& m_context;
    DownloadRequest& m_request;
    std::expected<net::HttpClient, LauncherError>& m_client;
    std::uint64_t m_files_total;
    std::shared_ptr<JobProgress> m_progress;
    std::shared_ptr<RateLimit> m_rate_limit;
    DeltaTransfer m_delta;
    // Each folder of the job's files reached once and kept open while the job runs.
    FolderCache m_folders;
    AddressHealth m_health;
    // With several addresses: the addresses each failed file failed on, for the retry pass.
    std::mutex m_tried_lock;
    std::unordered_map<std::string, std::vector<bool>> m_tried;
};

// Bytes the job still has to write: the entries' sizes less what their resumable partial files hold.
std::uint64_t bytes_still_needed(const std::vector<FileEntry>& files,
                                 const std::filesystem::path& data_folder) {
    std::uint64_t needed = saturating_total(files);
    for (const auto& entry : files) {
        if (data_relative_path(entry.path).empty()) {
            continue;
        }
        const auto temp = temporary_path(data_file_path(data_folder, entry.path));
        std::error_code ec;
        // Only what the transfer will resume: a regular file with no second name.
        if (std::filesystem::symlink_status(temp, ec).type() != std::filesystem::file_type::regular ||
            std::filesystem::hard_link_count(temp, ec) != 1) {
            continue;
        }
        const std::uintmax_t partial = std::filesystem::file_size(temp, ec);
        if (!ec && partial > 0 && partial < entry.size) {
            needed -= std::min<std::uint64_t>(partial, needed);
        }
    }
    return needed;
}

// Both figures of a refusal in one decimal unit, chosen by the larger ("3.21 GB needed, 1.10 GB free").
std::string space_figures(std::uint64_t needed, std::uint64_t available) {
    const std::uint64_t larger = std::max(needed, available);
    const auto [unit, scale] = larger >= 1'000'000'000 ? std::pair{"GB", 1e9}
                               : larger >= 1'000'000   ? std::pair{"MB", 1e6}
                                                       : std::pair{"kB", 1e3};
    char text[96];
    std::snprintf(text, sizeof text, "%.2f %s needed, %.2f %s free", static_cast<double>(needed) / scale,
                  unit, static_cast<double>(available) / scale, unit);
    return text;
}

// How every failure for want of disk space begins, so that the page can tell it from a failed transfer.
constexpr std::string_view NO_DISK_SPACE = "Not enough disk space: ";

// Refuses a job whose files cannot fit on the data folder's disk before any file is touched; the reason.
// The folder may not exist yet (a first installation): its nearest existing ancestor is on the same disk
// then.
std::optional<std::string> missing_disk_space(const std::vector<FileEntry>& files,
                                              const std::filesystem::path& data_folder) {
    std::filesystem::path probe = data_folder;
    std::error_code ec;
    std::filesystem::space_info space = std::filesystem::space(probe, ec);
    while (ec && probe.has_relative_path() && probe.has_parent_path()) {
        probe = probe.parent_path();
        space = std::filesystem::space(probe, ec);
    }
    if (ec) {
        return std::nullopt;  // unknown: the writes themselves will tell
    }
    // Room for every file whole: no need to look for partial files, a look per file before any transfer.
    if (saturating_total(files) <= space.available) {
        return std::nullopt;
    }
    const std::uint64_t needed = bytes_still_needed(files, data_folder);
    if (needed <= space.available) {
        return std::nullopt;
    }
    return std::string(NO_DISK_SPACE) + space_figures(needed, space.available);
}

// The folders the manifest's files are in (and the data folder): where a flush must reach before the version
// is recorded, also for the files an earlier, paused job completed.
std::vector<std::filesystem::path> release_folders(const std::filesystem::path& data_folder,
                                                   const DownloadRequest& request) {
    std::unordered_set<std::string> seen;
    std::vector<std::filesystem::path> folders{data_folder};
    auto add = [&](std::string_view manifest_path) {
        const std::string relative = data_relative_path(manifest_path);
        const auto slash = relative.rfind('/');
        if (slash != std::string::npos && seen.insert(relative.substr(0, slash)).second) {
            folders.push_back(data_file_path(data_folder, relative.substr(0, slash)));
        }
    };
    for (const auto& entry : request.files) {
        add(entry.path);
    }
    for (const auto& path : request.manifest_paths) {
        add(path);
    }
    return folders;
}

void save_installed_version(const std::filesystem::path& state_file, const std::string& version) {
    LocalState state = load_state(state_file);
    state.version = version;
    state.installed_at = utc_now_rfc3339();
    (void)save_state(state_file, state);
}

// How a job ends: complete, or the DOWNLOAD_FAILURES its "download-error" carries.
using JobOutcome = std::expected<void, LauncherError>;

std::size_t unfinished_files(std::uint64_t files_total, const JobProgress& progress) {
    const std::uint64_t done = progress.files_done.load(std::memory_order_acquire);
    return static_cast<std::size_t>(files_total > done ? files_total - done : 0);
}

// Every file transferred, failures retried once; the flag is released once the transfers are over.
JobOutcome transfer_files(const DownloadJobContext& context, DownloadRequest& request,
                          const ClientFactory& make_client, const std::shared_ptr<JobProgress>& progress,
                          RunningFlagGuard& running) {
    // A job that cannot fit is refused before any file is touched, and closes like any other job.
    const auto refusal = missing_disk_space(request.files, context.site.data_folder);
    auto client =
        refusal ? std::expected<net::HttpClient, LauncherError>(std::unexpected(LauncherError::io(*refusal)))
                : make_client();
    const std::uint64_t files_total = request.files.size();
    Job job(context, request, client, progress);
    std::jthread reporter(report_progress, std::ref(context.events), progress,
                          saturating_total(request.files), files_total, context.cancel_flag);
    std::vector<std::string> messages;
    bool disk_full = false;
    if (!refusal) {
        auto failures = job.transfer_all();
        disk_full = progress->disk_full.load(std::memory_order_acquire);
        // Retrying on a full disk would only delete the partial files the next job can resume.
        if (!disk_full) {
            messages = job.retry(failures);
        }
    }
    progress->finish();
    reporter.join();
    running.release();

    if (refusal || disk_full) {
        std::string reason(NO_DISK_SPACE);
        if (refusal) {
            reason = *refusal;
        } else {
            reason.append("the disk of ").append(path_text(context.site.data_folder));
            reason.append(" is full; the files downloaded so far are kept for the next attempt");
        }
        const std::size_t unfinished = std::max<std::size_t>(unfinished_files(files_total, *progress), 1);
        return std::unexpected(LauncherError::download_failures(unfinished, std::move(reason)));
    }
    if (!messages.empty()) {
        return std::unexpected(LauncherError::download_failures(messages.size(), messages.front()));
    }
    return {};
}

// The version is recorded only once the files it names are on the disk, not just in its cache; the steps
// after that are best effort and cannot turn a complete download into a failure.
JobOutcome record_installation(const DownloadJobContext& context, const DownloadRequest& request) {
    if (auto flushed = platform::flush_to_disk(release_folders(context.site.data_folder, request));
        !flushed) {
        std::string reason(flushed.error().disk_full ? NO_DISK_SPACE : std::string_view());
        reason.append(flushed.error().error.message());
        return std::unexpected(LauncherError::download_failures(
            std::max<std::size_t>(request.files.size(), 1), std::move(reason)));
    }
    try {
        keep_installed_manifest(context.manifest_copy);
    } catch (...) {
    }
    try {
        (void)remove_stale_files(context.site.data_folder, request.manifest_paths);
    } catch (...) {
    }
    try {
        save_installed_version(context.state_file, request.version);
    } catch (...) {
    }
    return {};
}

// The job's own work failed (no thread, no memory): it still closes with an error, so that the page is not
// left waiting.
JobOutcome ended_abnormally(const std::string& what, std::uint64_t files_total, const JobProgress* progress) {
    const std::size_t unfinished = progress ? unfinished_files(files_total, *progress) : files_total;
    return std::unexpected(LauncherError::download_failures(std::max<std::size_t>(unfinished, 1),
                                                            "the download job ended abnormally: " + what));
}

// The one closing event of a job. A failure to send it is ignored, as for every event.
void close_job(EventSink& events, const JobOutcome& outcome) {
    try {
        if (outcome) {
            events.emit("download-complete", Json(nullptr));
        } else {
            events.emit("download-error", outcome.error().to_json());
        }
    } catch (...) {
    }
}

}  // namespace

std::expected<net::HttpClient, LauncherError> build_download_client(
    const std::optional<std::filesystem::path>& extra_ca_file) {
    net::ClientOptions options;
    options.connect_timeout = CONNECT_TIMEOUT;
    options.read_timeout = READ_TIMEOUT;
    options.max_idle_per_host = MAX_IDLE_PER_HOST;
    options.extra_ca_file = extra_ca_file;
    auto client = net::HttpClient::build(options);
    if (client) {
        return client;
    }
    net::ClientOptions fallback;
    fallback.extra_ca_file = extra_ca_file;
    return net::HttpClient::build(fallback);
}

std::vector<std::size_t> transfer_chains(const std::vector<FileEntry>& files,
                                         const std::filesystem::path& data_folder) {
    const std::size_t n = files.size();
    std::vector<std::size_t> parent(n);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    auto find = [&](std::size_t i) {
        while (parent[i] != i) {
            parent[i] = parent[parent[i]];
            i = parent[i];
        }
        return i;
    };
    // Keyed by the paths' hashes, not the paths, to stay small for long lists: two different paths with
    // equal hashes only make two transfers wait for each other.
    std::unordered_map<std::size_t, std::size_t> owner;
    owner.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        auto local = data_file_path(data_folder, files[i].path);
        for (const auto& key : {path_key(local), path_key(temporary_path(local))}) {
            auto [it, inserted] = owner.emplace(std::hash<std::string>{}(key), i);
            if (!inserted) {
                std::size_t a = find(i);
                std::size_t b = find(it->second);
                parent[std::max(a, b)] = std::min(a, b);
            }
        }
    }
    // Roots are the smallest index of their group; link each member to the next one in list order.
    std::vector<std::size_t> next(n, n);
    std::vector<std::size_t> last(n, n);
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t root = find(i);
        if (last[root] != n) {
            next[last[root]] = i;
        }
        last[root] = i;
    }
    return next;
}

void run_download_job(const DownloadJobContext& context, DownloadRequest request,
                      const ClientFactory& make_client) {
    RunningFlagGuard running(context.download_running);
    std::shared_ptr<JobProgress> progress;
    JobOutcome outcome;
    try {
        progress = std::make_shared<JobProgress>();
        outcome = transfer_files(context, request, make_client, progress, running);
        if (outcome) {
            outcome = record_installation(context, request);
        }
    } catch (const std::exception& ex) {
        outcome = ended_abnormally(ex.what(), request.files.size(), progress.get());
    } catch (...) {
        outcome = ended_abnormally("unknown failure", request.files.size(), progress.get());
    }
    running.release();
    close_job(context.events, outcome);
}

}  // namespace vaelora
