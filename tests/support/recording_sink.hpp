#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.hpp"

namespace vaelora::test {

// One event as the sink received it.
struct RecordedEvent {
    std::string name;
    Json payload;
    std::chrono::steady_clock::time_point at;
};

// Keeps every event sent to it, from any thread, in the order of arrival.
class RecordingSink : public EventSink {
  public:
    void emit(std::string_view event, const Json& payload) override;

    [[nodiscard]] std::vector<RecordedEvent> events() const;
    // The payloads of the events named `name`, in order.
    [[nodiscard]] std::vector<Json> named(std::string_view name) const;
    [[nodiscard]] std::size_t count(std::string_view name) const;
    // Waits up to `limit` for `count` events in all; whether they arrived.
    [[nodiscard]] bool wait_for(std::size_t count, std::chrono::milliseconds limit);

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<RecordedEvent> m_events;
};

}  // namespace vaelora::test
