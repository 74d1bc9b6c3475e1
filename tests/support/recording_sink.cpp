/*
 * Stamps each event and stores it under one mutex, then wakes whoever is waiting. Queries work on
 * a copy taken under that lock, so filtering and counting do not hold up senders.
 */
#include "support/recording_sink.hpp"

namespace vaelora::test {

void RecordingSink::emit(std::string_view event, const Json& payload) {
    std::lock_guard lock(m_mutex);
    m_events.push_back(RecordedEvent{std::string(event), payload, std::chrono::steady_clock::now()});
    m_changed.notify_all();
}

std::vector<RecordedEvent> RecordingSink::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<Json> RecordingSink::named(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& event : events()) {
        if (event.name == name) {
            out.push_back(event.payload);
        }
    }
    return out;
}

std::size_t RecordingSink::count(std::string_view name) const {
    return named(name).size();
}

bool RecordingSink::wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    // The condition is tested before sleeping too, so earlier events count towards the total.
    return m_changed.wait_for(lock, limit, [&] { return m_events.size() >= count; });
}

}  // namespace vaelora::test
