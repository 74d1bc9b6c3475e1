/*
 * Queues messages for the page as JSON text and answers the requests the page sends. Answers,
 * events and focus changes all end in one locked queue, which the first waiting message announces
 * through a wake call. The woken side then takes the whole queue as one JSON array, bare or
 * wrapped in a call to the page's receiver. Requests are read, told apart by their "op" field and
 * answered through that same queue under their own id.
 */
#include "shell/page_bridge.hpp"

#include "core/openable_link.hpp"

namespace vaelora::shell {

namespace {

// The bridge script's entry for the shell (see bridge.js); a registered symbol keeps it out of the page's
// global names.
constexpr std::string_view RECEIVER = "window[Symbol.for(\"vaelora.shell.receive\")]";

// JSON for a script: every non-ASCII character escaped (so U+2028 and U+2029 cannot end a line of script)
// and invalid UTF-8 from outside text replaced rather than thrown on.
std::string script_json(const Json& value) {
    return message_text(value, TextForm::ascii);
}

}  // namespace

void PageOutbox::send(const Json& message) {
    send_text(script_json(message));
}

// The text goes into the array unchecked, so it must already be one complete JSON value in ASCII
// form.
void PageOutbox::send_text(std::string text) {
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(text));
        // Only the first message since the last take wakes the shell; three sends in a row give
        // one wake and one batch of three.
        if (!m_wake_pending) {
            m_wake_pending = true;
            wake = true;
        }
    }
    // Called after the lock is released, so a wake that takes the batch at once does not wait on
    // m_mutex.
    if (wake) {
        m_wake();
    }
}

void PageOutbox::emit(std::string_view event, const Json& payload) {
    send(event_message(event, payload));
}

void PageOutbox::emit_json_text(std::string_view event, std::string_view payload_json) {
    send_text(event_message_text(event, payload_json, TextForm::ascii));
}

void PageOutbox::answer_ok(RequestId id, Json value) {
    send(ok_message(id, std::move(value)));
}

void PageOutbox::answer_error(RequestId id, Json error) {
    send(error_message(id, std::move(error)));
}

void PageOutbox::focus_changed(bool focused) {
    Json message = Json::object();
    message["focus"] = focused;
    send(message);
}

std::optional<std::string> PageOutbox::take_json() {
    std::vector<std::string> batch;
    {
        std::lock_guard lock(m_mutex);
        batch.swap(m_queue);
        // Cleared under the same lock as the swap: a message pushed later then wakes again instead
        // of being left in the queue.
        m_wake_pending = false;
    }
    if (batch.empty()) {
        return std::nullopt;
    }
    // Two brackets plus one comma per message, one more than needed: messages of 10 and 20 bytes
    // reserve 34 and fill 33.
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
    // Appended into one reserved string: the batch can be large, and g++ 12 misreads the bounds of a chain
    // of string additions at -O2.
    std::string script;
    script.reserve(RECEIVER.size() + json->size() + 3);
    script.append(RECEIVER).append("(").append(*json).append(");");
    return script;
}

void PageBridge::handle(std::string_view message) {
    auto request = read_request(message);
    // Without a readable request there is no id to answer under, so the message is dropped.
    if (!request) {
        return;
    }
    const RequestId id = request->id;
    Json& fields = request->fields;
    auto op_it = fields.find("op");
    // A missing or non-string "op" becomes empty text and ends in the unknown-request error.
    std::string op = op_it != fields.end() && op_it->is_string() ? op_it->get<std::string>() : std::string();

    if (op == "invoke") {
        auto call = read_command_call(fields);
        if (!call) {
            m_outbox.answer_error(id, call.error());
            return;
        }
        PageOutbox& outbox = m_outbox;
        // The callback holds the outbox by reference, so the outbox must live until the answer has
        // come.
        dispatch_call(m_commands, id, std::move(*call), TextForm::ascii,
                      [&outbox](std::string answer) { outbox.send_text(std::move(answer)); });
    } else if (op == "version") {
        m_outbox.answer_ok(id, m_version);
    } else if (op == "minimize") {
        m_outbox.answer_ok(id, nullptr);
        m_window.minimize();
    } else if (op == "close") {
        // Queued before the close is asked for, since closing can end the page that awaits the
        // answer.
        m_outbox.answer_ok(id, nullptr);
        m_window.close();
    } else if (op == "start_dragging") {
        m_outbox.answer_ok(id, nullptr);
        m_window.start_dragging();
    } else if (op == "open_link") {
        auto url = fields.find("url");
        // The order matters: the value is read as a string only once it is known to exist and be
        // one.
        if (url == fields.end() || !url->is_string() || !is_openable_link(url->get<std::string>())) {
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

}  // namespace vaelora::shell
