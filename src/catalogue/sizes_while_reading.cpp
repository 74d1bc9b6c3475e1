#include "catalogue/sizes_while_reading.hpp"

#include "catalogue/file_sizes.hpp"
#include "core/thread_start.hpp"

namespace vaelora {

namespace fs = std::filesystem;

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

}  // namespace vaelora
