#include "catalogue/verify.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include "catalogue/data_path.hpp"
#include "core/parallel_loop.hpp"
#include "core/sha256.hpp"
#include "core/thread_start.hpp"
#include "platform/files.hpp"
#include "platform/folder.hpp"

namespace vaelora {

namespace {

namespace fs = std::filesystem;

// The folder of the previous entry, kept open (or known not to open): manifests list the files of one
// folder together, so most sizes are read by name relative to it instead of by resolving the whole path
// again, and a missing folder (a first install) costs one attempt instead of one per file. `name` is room
// for the file's name, reused from entry to entry.
struct CurrentFolder {
    bool tried = false;
    std::string relative;
    std::optional<platform::FolderLookup> lookup;
    std::string name;
};

// The size of the regular file that `manifest_path` names (links followed); nullopt when it cannot be read.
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

// Metadata reads in flight at once during the quick pass.
constexpr std::size_t MAX_PARALLEL_METADATA = 4;

}  // namespace

std::string verify_progress_json(std::size_t done, std::size_t total) {
    // One per file checked, a million for a large release: one allocation each.
    std::string text;
    text.reserve(64);
    char digits[20];
    text += "{\"done\":";
    text.append(std::begin(digits), std::to_chars(std::begin(digits), std::end(digits), done).ptr);
    text += ",\"total\":";
    text.append(std::begin(digits), std::to_chars(std::begin(digits), std::end(digits), total).ptr);
    text += '}';
    return text;
}

std::expected<std::string, LauncherError> sha256_file(const std::filesystem::path& path,
                                                      std::span<std::byte> buffer) {
    // Opened without blocking and checked to be a regular file: a pipe put at the path must not hold
    // the verification up.
    auto file = platform::File::open_for_reading(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    Sha256 digest;
    for (;;) {
        auto got = file->read(buffer);
        if (!got) {
            return std::unexpected(got.error());
        }
        if (*got == 0) {
            return digest.hex_final();
        }
        digest.update(buffer.first(*got));
    }
}

std::expected<std::string, LauncherError> sha256_file(const std::filesystem::path& path) {
    std::vector<std::byte> buffer(VERIFY_BUFFER_SIZE);
    return sha256_file(path, buffer);
}

bool sizes_match(const fs::path& data_folder, const ManifestFiles& entries) {
    // Only the verdict matters, so the metadata reads are spread over a few threads and all stop at the
    // first entry that fails; no file content is read.
    ParallelOptions options{.workers = MAX_PARALLEL_METADATA, .chunk = 256, .stop = {}};
    std::stop_source failed = options.stop;
    std::vector<CurrentFolder> folders(MAX_PARALLEL_METADATA);
    parallel_for(entries.size(), options, [&](std::size_t i, std::size_t worker) {
        bool good = false;
        try {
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

SizesWhileReading::SizesWhileReading(fs::path data_folder) : m_data_folder(std::move(data_folder)) {
    // The calling thread reads the manifest meanwhile; these read sizes. Room for every worker comes first:
    // a thread started but not kept would be joined while it waits for a close that never comes.
    m_workers.reserve(MAX_PARALLEL_METADATA - 1);
    for (std::size_t i = 0; i + 1 < MAX_PARALLEL_METADATA; ++i) {
        try {
            m_workers.push_back(start_thread([this] { work(); }));
        } catch (...) {
            if (m_workers.empty()) {
                throw;  // no reader at all: the caller reads the sizes once the manifest is in
            }
            break;  // fewer readers share the queue
        }
    }
}

SizesWhileReading::~SizesWhileReading() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_queue.clear();
    }
    m_changed.notify_all();
}

void SizesWhileReading::restart() {
    std::unique_lock lock(m_mutex);
    m_queue.clear();
    m_changed.wait(lock, [&] { return m_busy == 0; });
    m_failed = false;
    m_gave_up = false;
    m_submitted = 0;
}

void SizesWhileReading::entries(const ManifestFiles& files) {
    if (m_failed || m_gave_up) {
        return;
    }
    try {
        submit(files, files.size());
    } catch (...) {
        m_gave_up = true;  // no memory for a batch: result() examines the whole manifest itself
    }
}

void SizesWhileReading::submit(const ManifestFiles& files, std::size_t end) {
    if (end <= m_submitted) {
        return;
    }
    Batch batch;
    batch.ends_and_sizes.reserve(end - m_submitted);
    for (std::size_t i = m_submitted; i < end; ++i) {
        batch.paths += files.path(i);
        batch.ends_and_sizes.emplace_back(batch.paths.size(), files.file_size(i));
    }
    m_submitted = end;
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(batch));
    }
    m_changed.notify_one();
}

void SizesWhileReading::work() {
    CurrentFolder folder;
    std::unique_lock lock(m_mutex);
    while (true) {
        m_changed.wait(lock, [&] { return !m_queue.empty() || m_closed; });
        if (m_queue.empty()) {
            return;
        }
        Batch batch = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_busy;
        lock.unlock();
        std::size_t begin = 0;
        for (const auto& [end, size] : batch.ends_and_sizes) {
            if (m_failed) {
                break;
            }
            bool good = false;
            try {
                good = file_size_of(m_data_folder, std::string_view(batch.paths).substr(begin, end - begin),
                                    folder) == size;
            } catch (...) {
                // No memory to examine it: the full verification decides.
            }
            if (!good) {
                m_failed = true;
            }
            begin = end;
        }
        lock.lock();
        --m_busy;
        m_changed.notify_all();
    }
}

bool SizesWhileReading::result(const ManifestFiles& files) {
    if (!m_failed && !m_gave_up) {
        try {
            submit(files, files.size());
        } catch (...) {
            m_gave_up = true;
        }
    }
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_changed.notify_all();
    for (auto& worker : m_workers) {
        worker.join();
    }
    m_workers.clear();
    if (m_gave_up && !m_failed) {
        return sizes_match(m_data_folder, files);
    }
    return !m_failed;
}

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
