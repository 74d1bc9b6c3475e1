#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalogue/manifest_files.hpp"
#include "catalogue/remote.hpp"
#include "core/error.hpp"
#include "core/file_entry.hpp"

namespace vaelora {

// One read buffer per file being digested.
inline constexpr std::size_t VERIFY_BUFFER_SIZE = 128 * 1024;

// Files in progress at once during full verification, each with one read buffer.
inline constexpr std::size_t MAX_PARALLEL_VERIFY = 8;

// The SHA-256 of a file's bytes as 64 lower-case hexadecimal characters, read in chunks of
// VERIFY_BUFFER_SIZE; a failure to open or read is the IO kind with the system's text.
[[nodiscard]] std::expected<std::string, LauncherError> sha256_file(const std::filesystem::path& path);
// The same with the caller's buffer (any non-empty size), so that repeated calls allocate nothing.
[[nodiscard]] std::expected<std::string, LauncherError> sha256_file(const std::filesystem::path& path,
                                                                    std::span<std::byte> buffer);

// Called after each finished file check with the count of finished checks and the number of entries; the
// calls come one at a time with increasing counts.
using VerifyProgress = std::function<void(std::size_t done, std::size_t total)>;

// The "verify-progress" payload {"done": n, "total": m} as JSON text.
[[nodiscard]] std::string verify_progress_json(std::size_t done, std::size_t total);

// Sizes only, following links: true when every entry's file has exactly its size. No content is read, and
// the pass ends at the first entry that fails.
[[nodiscard]] bool sizes_match(const std::filesystem::path& data_folder, const ManifestFiles& entries);

// sizes_match while the manifest is read: the entries reported to it (ManifestObserver) are examined by a few
// threads of its own as they come, so that reading the sizes overlaps the transfer and the parsing. Once the
// manifest was read, result() examines the rest and gives what sizes_match gives for the whole manifest.
class SizesWhileReading : public ManifestObserver {
  public:
    explicit SizesWhileReading(std::filesystem::path data_folder);
    ~SizesWhileReading() override;
    SizesWhileReading(const SizesWhileReading&) = delete;
    SizesWhileReading& operator=(const SizesWhileReading&) = delete;

    void restart() override;
    void entries(const ManifestFiles& files) override;
    // The verdict over `files`, the manifest whose reading was reported last.
    [[nodiscard]] bool result(const ManifestFiles& files);

  private:
    // Entries copied out of the records being built: paths joined in one text.
    struct Batch {
        std::string paths;
        std::vector<std::pair<std::size_t, std::uint64_t>> ends_and_sizes;
    };

    void submit(const ManifestFiles& files, std::size_t end);
    void work();

    std::filesystem::path m_data_folder;
    std::size_t m_submitted = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Batch> m_queue;
    std::size_t m_busy = 0;
    bool m_closed = false;
    std::atomic<bool> m_failed = false;
    bool m_gave_up = false;  // a batch could not be made: result() examines everything
    std::vector<std::jthread> m_workers;
};

// Size, then SHA-256 of every entry, up to `parallel` files at a time. Returns the indexes of the entries
// whose file is missing, unreadable, of another size or another digest, in the order their checks finished.
[[nodiscard]] std::vector<std::size_t> verify_files(const std::filesystem::path& data_folder,
                                                    const ManifestFiles& entries,
                                                    const VerifyProgress& progress,
                                                    std::size_t parallel = MAX_PARALLEL_VERIFY);

}  // namespace vaelora
