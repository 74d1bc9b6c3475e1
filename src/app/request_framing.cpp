#include "app/request_framing.hpp"

namespace vaelora {

std::expected<Request, std::string> read_request(std::string_view text) {
    Json fields = Json::parse(text, nullptr, false);
    if (fields.is_discarded() || !fields.is_object()) {
        return std::unexpected(std::string("unreadable request: not a JSON object"));
    }
    auto id = fields.find("id");
    if (id == fields.end() || !id->is_number_unsigned()) {
        return std::unexpected(std::string("unreadable request: `id` must be a whole number from 0"));
    }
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

Json answer_message(RequestId id, CommandResult result) {
    if (result) {
        return ok_message(id, std::move(*result));
    }
    return error_message(id, rejection_to_json(result.error()));
}

Json event_message(std::string_view event, const Json& payload) {
    Json message = Json::object();
    message["event"] = event;
    message["payload"] = payload;
    return message;
}

void dispatch_call(CommandTable& commands, RequestId id, CommandCall call, std::function<void(Json)> send) {
    commands.dispatch(call.cmd, std::move(call.args), [id, send = std::move(send)](CommandResult result) {
        send(answer_message(id, std::move(result)));
    });
}

}  // namespace vaelora
