#pragma once

#include <string_view>

#include "core/json.hpp"

namespace vaelora {

// The one way events leave the back end. The window shell marshals them to the page's thread, the
// headless host writes them as JSON lines, tests record them. Safe to call from any thread; emitting
// never fails from the caller's point of view.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace vaelora
