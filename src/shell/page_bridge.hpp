#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_table.hpp"
#include "app/request_framing.hpp"
#include "core/event_sink.hpp"
#include "core/json.hpp"

namespace vaelora::shell {

// The page's own window, as far as the page may act on it. Called on the window's thread.
class WindowControls {
  public:
    virtual ~WindowControls() = default;
    virtual void minimize() = 0;
    virtual void close() = 0;
    // Starts moving the window with the pointer, if the primary button is still held.
    virtual void start_dragging() = 0;
};

// Everything on its way to the page (command answers, events, focus changes) in the order it was produced.
// Producers may be on any thread; the window's thread takes what has gathered as one script and runs it in
// the page, where the bridge hands the messages on one at a time.
class PageOutbox final : public EventSink {
  public:
    // `wake` asks the window's thread to call take_script() soon. It is called from the producing thread,
    // once for each batch (not again until take_script() has emptied the queue).
    explicit PageOutbox(std::function<void()> wake) : m_wake(std::move(wake)) {}

    void emit(std::string_view event, const Json& payload) override;
    void emit_json_text(std::string_view event, std::string_view payload_json) override;
    void answer_ok(RequestId id, Json value);
    void answer_error(RequestId id, Json error);
    void focus_changed(bool focused);
    // Queues a message already in the page's framing, as a tree or as text written for script.
    void send(const Json& message);
    void send_text(std::string script_json);

    // Everything queued so far as one JSON array, or nothing when the queue is empty (for web views that
    // post JSON to the page's message listener).
    [[nodiscard]] std::optional<std::string> take_json();
    // The same batch as a script that hands it to the bridge (for web views that run scripts).
    [[nodiscard]] std::optional<std::string> take_script();

  private:
    std::function<void()> m_wake;
    std::mutex m_mutex;
    std::vector<std::string> m_queue;
    bool m_wake_pending = false;
};

// Reads what the page posts through the bridge script and acts on it: commands go to the command table,
// window actions to the window; every request with an id gets exactly one answer through the outbox.
class PageBridge {
  public:
    PageBridge(CommandTable& commands, WindowControls& window, PageOutbox& outbox, ShellServices& services,
               std::string version)
        : m_commands(commands),
          m_window(window),
          m_outbox(outbox),
          m_services(services),
          m_version(std::move(version)) {}

    // One message from the page, on the window's thread. A message without a usable id cannot be answered
    // and is dropped.
    void handle(std::string_view message);

  private:
    CommandTable& m_commands;
    WindowControls& m_window;
    PageOutbox& m_outbox;
    ShellServices& m_services;
    std::string m_version;
};

}  // namespace vaelora::shell
