/*
 * Turns request text into command calls, and outcomes and events into message text. A caller gets
 * the id from read_request and the call from read_command_call, then passes both to dispatch_call,
 * whose reply is written by answer_message_text. Messages are built as a tree or, when the value
 * is already JSON text, straight into a string; both ways must keep the same shape.
 */
#include "app/request_framing.hpp"

namespace vaelora {

std::expected<Request, std::string> read_request(std::string_view text) {
    // With exceptions turned off, bad text gives a discarded value, which the next test catches.
    Json fields = Json::parse(text, nullptr, false);
    if (fields.is_discarded() || !fields.is_object()) {
        return std::unexpected(std::string("unreadable request: not a JSON object"));
    }
    auto id = fields.find("id");
    // Parsed whole numbers from 0 up are held as unsigned: 0 and 7 pass, while -1, 1.5 and "7" are
    // refused.
    if (id == fields.end() || !id->is_number_unsigned()) {
        return std::unexpected(std::string("unreadable request: `id` must be a whole number from 0"));
    }
    // Braces evaluate left to right, so the id is read before the object it sits in is moved away.
    return Request{id->get<RequestId>(), std::move(fields)};
}

std::expected<CommandCall, std::string> read_command_call(Json& fields) {
    auto cmd = fields.find("cmd");
    if (cmd == fields.end() || !cmd->is_string()) {
        return std::unexpected(std::string("invalid invoke request: `cmd` must be a string"));
    }
    CommandCall call{cmd->get<std::string>(), Json::object()};
    if (auto args = fields.find("args"); args != fields.end() && !args->is_null()) {
        if (!args->is_object()) {
            return std::unexpected("invalid args for command `" + call.cmd + "`: expected an object");
        }
        // Moved rather than copied, as a file list can be long; the entry left in fields is then
        // null.
        call.args = std::move(*args);
    }
    return call;
}

Json ok_message(RequestId id, Json value) {
    Json message = Json::object();
    message["id"] = id;
    message["ok"] = std::move(value);
    return message;
}

Json error_message(std::optional<RequestId> id, Json error) {
    Json message = Json::object();
    message["id"] = id ? Json(*id) : Json(nullptr);
    message["error"] = std::move(error);
    return message;
}

Json event_message(std::string_view event, const Json& payload) {
    Json message = Json::object();
    message["event"] = event;
    message["payload"] = payload;
    return message;
}

std::string message_text(const Json& message, TextForm form) {
    return dump_json(message, form == TextForm::ascii);
}

std::string answer_message_text(RequestId id, CommandResult result, TextForm form) {
    if (!result) {
        return message_text(error_message(id, rejection_to_json(result.error())), form);
    }
    if (auto* tree = std::get_if<Json>(&*result)) {
        return message_text(ok_message(id, std::move(*tree)), form);
    }
    const JsonText& value = std::get<JsonText>(*result);
    // The same text ok_message dumps to: {"id":n,"ok":value}.
    const std::string head = "{\"id\":" + std::to_string(id) + ",\"ok\":";
    std::string text;
    // Room for the head, the value and the closing brace: id 7 with the value true takes 13 + 4 +
    // 1 = 18 characters.
    text.reserve(head.size() + value.length + 1);
    text += head;
    value.write(text);
    text += '}';
    if (form == TextForm::ascii) {
        // JSON has non-ASCII characters only inside strings, so escaping the finished text leaves
        // its structure as it was.
        return escape_non_ascii(text);
    }
    return text;
}

std::string event_message_text(std::string_view event, std::string_view payload_json, TextForm form) {
    std::string text = "{\"event\":";
    append_json_string(text, event);
    text += ",\"payload\":";
    // Inserted as it stands, so the caller must pass exactly one complete JSON value.
    text += payload_json;
    text += '}';
    if (form == TextForm::ascii) {
        return escape_non_ascii(text);
    }
    return text;
}

void dispatch_call(CommandTable& commands, RequestId id, CommandCall call, TextForm form,
                   std::function<void(std::string)> send) {
    // The id travels in the callback, not through the table, so answers may finish in any order
    // and still carry the right number.
    commands.dispatch(call.cmd, std::move(call.args),
                      [id, form, send = std::move(send)](CommandResult result) {
                          send(answer_message_text(id, std::move(result), form));
                      });
}

}  // namespace vaelora
