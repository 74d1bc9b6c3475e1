#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_table.hpp"
#include "core/json.hpp"

namespace vaelora {

// The one framing of requests and answers between the back end and its callers, spoken by the window's
// page bridge and by the headless host alike:
//   in:  {"id": n, "cmd": "name", "args": {...}}  (the bridge adds "op" for its window requests)
//   out: {"id": n, "ok": value} or {"id": n, "error": value}, and {"event": "name", "payload": value}
// An id is a whole number from 0 up: the page's bridge numbers its requests 1, 2, 3, ... and matches the
// answers by that number.
using RequestId = std::uint64_t;

// A request object with a usable id; its other fields are read by whoever handles its kind.
struct Request {
    RequestId id = 0;
    Json fields;
};

// The request in `text`, or why it is none. Such a refusal has no id to be answered under: the window's
// bridge drops it, the host answers it with a null id.
[[nodiscard]] std::expected<Request, std::string> read_request(std::string_view text);

// A command call: "cmd" a string, "args" an object (missing or null: no arguments).
struct CommandCall {
    std::string cmd;
    Json args;
};

// The call a request carries, or the text to answer it with. Takes the arguments out of `fields`.
[[nodiscard]] std::expected<CommandCall, std::string> read_command_call(Json& fields);

[[nodiscard]] Json ok_message(RequestId id, Json value);
// Without an id for a request whose id could not be read.
[[nodiscard]] Json error_message(std::optional<RequestId> id, Json error);
[[nodiscard]] Json event_message(std::string_view event, const Json& payload);

// How a message is written out: UTF-8 (the host's lines), or every non-ASCII character escaped (script for
// the page, where U+2028 and U+2029 would end a line). Invalid UTF-8 from outside text is replaced.
enum class TextForm { utf8, ascii };
[[nodiscard]] std::string message_text(const Json& message, TextForm form);
// {"id": n, "ok": value} or {"id": n, "error": value} as text; a value already written as text is framed
// without being read back, in one allocation.
[[nodiscard]] std::string answer_message_text(RequestId id, CommandResult result, TextForm form);
// {"event": name, "payload": payload} with the payload already written as JSON.
[[nodiscard]] std::string event_message_text(std::string_view event, std::string_view payload_json,
                                             TextForm form);

// Runs the call through the table; `send` gets the text of its one answer message, on the thread where it
// ends.
void dispatch_call(CommandTable& commands, RequestId id, CommandCall call, TextForm form,
                   std::function<void(std::string)> send);

}  // namespace vaelora
