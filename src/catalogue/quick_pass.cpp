#include "catalogue/quick_pass.hpp"

#include "catalogue/file_sizes.hpp"
#include "core/thread_start.hpp"

namespace vaelora {

QuickPass::QuickPass(std::filesystem::path data_folder) : m_data_folder(std::move(data_folder)) {
    start_walk();
}

QuickPass::~QuickPass() {
    // The finder may be waiting for the walk: both are asked to stop before either is joined.
    m_walk_stop.request_stop();
    m_finder.request_stop();
    if (m_finder.joinable()) {
        m_finder.join();
    }
    if (m_walker.joinable()) {
        m_walker.join();
    }
}

void QuickPass::start_walk() {
    try {
        m_walker = start_thread([this](std::stop_token stop) {
            try {
                m_walked = walk_data_folder(m_data_folder, std::move(stop));
            } catch (...) {
                // No memory for the listing: no cleanup this time, and the check goes on.
            }
        });
        // A copy, so that stopping the walk never touches the thread object the finder joins.
        m_walk_stop = m_walker.get_stop_source();
    } catch (...) {
        // No thread for the listing: it is tried once more beside the quick pass, else no cleanup.
    }
}

void QuickPass::read_sizes_while_reading() {
    try {
        m_sizes.emplace(m_data_folder);
    } catch (...) {
        m_sizes.reset();  // no threads for it: the sizes are read once the manifest is in
    }
}

ManifestObserver* QuickPass::observer() {
    return m_sizes ? &*m_sizes : nullptr;
}

void QuickPass::find_stale(const ManifestFiles& files, const std::stop_token& stop) {
    try {
        const ManifestPathKeys keep(files);  // made while the walk may still run
        if (m_walker.joinable()) {
            m_walker.join();
        }
        if (stop.stop_requested() || !m_walked) {
            return;
        }
        if (m_walked->has_value()) {
            m_stale = stale_files_of(std::move(m_walked->value()), keep);
        } else {
            m_stale = std::unexpected(m_walked->error());
        }
    } catch (...) {
        // No memory for the listing: no cleanup this time, and the check goes on.
    }
}

bool QuickPass::run(const ManifestFiles& files) {
    if (!m_walker.joinable()) {
        start_walk();
    }
    if (m_walker.joinable()) {
        try {
            m_finder = start_thread([this, &files](std::stop_token stop) { find_stale(files, stop); });
        } catch (...) {
            // No thread to finish the listing: no cleanup this time, and the walk need not go on.
            m_walk_stop.request_stop();
        }
    }
    const bool match = m_sizes ? m_sizes->result(files) : sizes_match(m_data_folder, files);
    if (!match) {
        m_walk_stop.request_stop();
        m_finder.request_stop();
    }
    // The finder reads `files`, which the caller keeps only for as long as it needs.
    if (m_finder.joinable()) {
        m_finder.join();
    }
    return match;
}

void QuickPass::remove_stale_files() noexcept {
    try {
        if (m_stale && m_stale->has_value()) {
            (void)delete_stale_files(m_stale->value());
        }
    } catch (...) {
        // The cleanup's outcome never changes the answer.
    }
}

}  // namespace vaelora
