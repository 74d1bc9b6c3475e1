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

}  // namespace

std::vector<std::size_t> verify_files(const fs::path& data_folder, const ManifestFiles& entries,
                                      const VerifyProgress& progress, std::size_t parallel) {
    const std::size_t total = entries.size();
    // Counting, recording the outcome and reporting happen as one step, so the reported counts rise in
    // the order the reports are made and the outcomes are listed in the same order.
    std::mutex finish_mutex;
    std::size_t done = 0;
    std::vector<std::size_t> to_download;
    const std::size_t workers = std::max<std::size_t>(parallel, 1);
    std::vector<std::vector<std::byte>> buffers(std::min(workers, total));
    std::vector<CurrentFolder> folders(std::min(workers, total));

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
        std::lock_guard lock(finish_mutex);
        ++done;
        if (!good) {
            to_download.push_back(i);
        }
        if (progress) {
            try {
                progress(done, total);
            } catch (...) {
                // A report that cannot be delivered changes nothing about the check.
            }
        }
    });
    return to_download;
}

}  // namespace vaelora
