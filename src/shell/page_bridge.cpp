#include "shell/page_bridge.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace vaelora::shell {

namespace {

// The bridge script's entry for the shell (see bridge.js); a registered symbol keeps it out of the page's
// global names.
constexpr std::string_view RECEIVER = "window[Symbol.for(\"vaelora.shell.receive\")]";

// JSON for a script: every non-ASCII character escaped (so U+2028 and U+2029 cannot end a line of script)
// and invalid UTF-8 from outside text replaced rather than thrown on.
std::string script_json(const Json& value) {
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

void PageOutbox::push(const Json& message) {
    std::string text = script_json(message);
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(text));
        if (!m_wake_pending) {
            m_wake_pending = true;
            wake = true;
        }
    }
    if (wake) {
        m_wake();
    }
}

void PageOutbox::emit(std::string_view event, const Json& payload) {
    Json message = Json::object();
    message["event"] = event;
    message["payload"] = payload;
    push(message);
}

void PageOutbox::answer(const Json& id, const CommandResult& result) {
    if (result) {
        answer_ok(id, *result);
    } else {
        answer_error(id, rejection_to_json(result.error()));
    }
}

void PageOutbox::answer_ok(const Json& id, const Json& value) {
    Json message = Json::object();
    message["id"] = id;
    message["ok"] = value;
    push(message);
}

void PageOutbox::answer_error(const Json& id, const Json& error) {
    Json message = Json::object();
    message["id"] = id;
    message["error"] = error;
    push(message);
}

void PageOutbox::focus_changed(bool focused) {
    Json message = Json::object();
    message["focus"] = focused;
    push(message);
}

std::optional<std::string> PageOutbox::take_json() {
    std::vector<std::string> batch;
    {
        std::lock_guard lock(m_mutex);
        batch.swap(m_queue);
        m_wake_pending = false;
    }
    if (batch.empty()) {
        return std::nullopt;
    }
    std::size_t size = 2;
    for (const auto& message : batch) {
        size += message.size() + 1;
    }
    std::string json;
    json.reserve(size);
    json += '[';
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i != 0) {
            json += ',';
        }
        json += batch[i];
    }
    json += ']';
    return json;
}

std::optional<std::string> PageOutbox::take_script() {
    auto json = take_json();
    if (!json) {
        return std::nullopt;
    }
    return std::string(RECEIVER) + "(" + *json + ");";
}

void PageBridge::handle(std::string_view message) {
    Json request = Json::parse(message, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
        return;
    }
    auto id_it = request.find("id");
    if (id_it == request.end() || !id_it->is_number_unsigned()) {
        return;
    }
    const Json id = *id_it;
    auto op_it = request.find("op");
    std::string op = op_it != request.end() && op_it->is_string() ? op_it->get<std::string>() : std::string();

    if (op == "invoke") {
        auto cmd = request.find("cmd");
        if (cmd == request.end() || !cmd->is_string()) {
            m_outbox.answer_error(id, "invalid invoke request: `cmd` must be a string");
            return;
        }
        std::string name = cmd->get<std::string>();
        Json args = Json::object();
        if (auto a = request.find("args"); a != request.end() && !a->is_null()) {
            if (!a->is_object()) {
                m_outbox.answer_error(id, "invalid args for command `" + name + "`: expected an object");
                return;
            }
            args = std::move(*a);
        }
        PageOutbox& outbox = m_outbox;
        m_commands.dispatch(name, std::move(args),
                            [&outbox, id](CommandResult result) { outbox.answer(id, result); });
    } else if (op == "version") {
        m_outbox.answer_ok(id, m_version);
    } else if (op == "minimize") {
        m_outbox.answer_ok(id, nullptr);
        m_window.minimize();
    } else if (op == "close") {
        m_outbox.answer_ok(id, nullptr);
        m_window.close();
    } else if (op == "start_dragging") {
        m_outbox.answer_ok(id, nullptr);
        m_window.start_dragging();
    } else if (op == "open_link") {
        auto url = request.find("url");
        if (url == request.end() || !url->is_string() || !is_openable_link(url->get<std::string>())) {
            m_outbox.answer_error(id, "the link opener takes only http, https, mailto and tel addresses");
            return;
        }
        auto opened = m_services.open_url(url->get<std::string>());
        if (opened) {
            m_outbox.answer_ok(id, nullptr);
        } else {
            m_outbox.answer_error(id, opened.error());
        }
    } else {
        m_outbox.answer_error(id, "unknown request: " + op);
    }
}

bool is_openable_link(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const std::string scheme = ascii_lower(std::string(url.substr(0, colon)));
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

}  // namespace vaelora::shell
