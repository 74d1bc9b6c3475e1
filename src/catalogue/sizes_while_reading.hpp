#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalogue/manifest_files.hpp"
#include "catalogue/manifest_reader.hpp"

namespace vaelora {

// sizes_match while the manifest is read: the entries reported to it (ManifestObserver) are queued in
// batches and examined by a few threads of its own as they come, so that reading the sizes overlaps the
// transfer and the parsing. Once the manifest was read, result() examines the rest and gives what
// sizes_match gives for the whole manifest. The threads end with result() or with the object.
class SizesWhileReading : public ManifestObserver {
  public:
    // Throws when not even one thread can be started (the sizes are then read once the manifest is in).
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

}  // namespace vaelora
