#include "catalogue/verify.hpp"

#include <algorithm>
#include <mutex>
#include <span>

#include "catalogue/data_path.hpp"
#include "catalogue/file_digest.hpp"
#include "catalogue/file_sizes.hpp"
#include "core/parallel_loop.hpp"

namespace vaelora {

namespace {

namespace fs = std::filesystem;

// Whether the local file of entry `i` is exactly the release's file; any failure to examine it is "no". The
// size comes first: a file of the wrong length is never read.
bool file_is_good(const fs::path& data_folder, const ManifestFiles& entries, std::size_t i,
                  CurrentFolder& folder, std::span<std::byte> buffer) {
    if (file_size_of(data_folder, entries.path(i), folder) != entries.file_size(i)) {
        return false;
    }
    auto digest = sha256_file(data_file_path(data_folder, entries.path(i)), buffer);
    return digest && entries.digest_matches(i, *digest);
}

// One finished check, waiting to be counted and reported.
struct Finished {
    std::size_t index = 0;
    bool good = false;
};

}  // namespace

std::vector<std::size_t> verify_files(const fs::path& data_folder, const ManifestFiles& entries,
                                      const VerifyProgress& progress, std::size_t parallel) {
    const std::size_t total = entries.size();
    const std::size_t workers = std::max<std::size_t>(parallel, 1);
    std::vector<std::vector<std::byte>> buffers(std::min(workers, total));
    std::vector<CurrentFolder> folders(std::min(workers, total));

    // Counting, recording the outcome and reporting happen as one step under `report_mutex`, so the
    // reported counts rise in the order the reports are made and the outcomes are listed in the same order.
    // A finished check is put in the inbox; whoever holds the report lock reports everything there, so a
    // check that finishes while another is being reported does not wait for it (with a million missing
    // files, checks finish faster than one thread can report them).
    std::mutex report_mutex;
    std::size_t done = 0;
    std::vector<std::size_t> to_download;
    std::vector<Finished> reporting;  // under report_mutex
    std::mutex inbox_mutex;
    std::vector<Finished> inbox;  // under inbox_mutex
    inbox.reserve(workers * 4);
    reporting.reserve(workers * 4);

    // Reports what the inbox holds, with the report lock taken (`wait`) or only when it is free: its holder
    // lets go of it only after finding the inbox empty, under the inbox's lock, so a check put there while
    // it reports is reported by it.
    const auto report_inbox = [&](bool wait) {
        std::unique_lock report(report_mutex, std::defer_lock);
        if (wait) {
            report.lock();
        } else if (!report.try_lock()) {
            return;
        }
        for (;;) {
            {
                std::lock_guard take(inbox_mutex);
                if (inbox.empty()) {
                    report.unlock();
                    return;
                }
                reporting.swap(inbox);
            }
            for (const Finished& finished : reporting) {
                ++done;
                if (!finished.good) {
                    to_download.push_back(finished.index);
                }
                if (progress) {
                    try {
                        progress(done, total);
                    } catch (...) {
                        // A report that cannot be delivered changes nothing about the check.
                    }
                }
            }
            reporting.clear();
        }
    };

    parallel_for(total, {.workers = workers, .chunk = 1, .stop = {}}, [&](std::size_t i, std::size_t worker) {
        bool good = false;
        try {
            auto& buffer = buffers[worker];
            if (buffer.empty()) {
                buffer.resize(VERIFY_BUFFER_SIZE);
            }
            good = file_is_good(data_folder, entries, i, folders[worker], buffer);
        } catch (...) {
            // A file that could not be examined (no memory for its buffer) is listed for download.
        }
        {
            std::lock_guard put(inbox_mutex);
            inbox.push_back({i, good});
        }
        report_inbox(false);
    });
    // A try that failed although the lock was free (the standard allows it) left its check for this.
    report_inbox(true);
    return to_download;
}

}  // namespace vaelora
