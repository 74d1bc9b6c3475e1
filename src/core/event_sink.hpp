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
    // The same with the payload already written as JSON text, for events sent by the hundred thousand
    // (one per file checked): a sink that writes text frames it as it is instead of building a tree.
    virtual void emit_json_text(std::string_view event, std::string_view payload_json) {
        emit(event, Json::parse(payload_json));
    }
};

}  // namespace vaelora
