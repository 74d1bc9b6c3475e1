/*
 * Ties the outbox, page server and bridge together for a window backend; run() builds the last two
 * before handing control to the backend's run_window().
 */
#include "shell/window_base.hpp"

namespace vaelora::shell {

WindowBase::WindowBase(std::string origin) : m_origin(std::move(origin)), m_outbox([this] { wake_page(); }) {}

std::expected<void, std::string> WindowBase::open_url(const std::string& url) {
    if (!m_opener) {
        return std::unexpected(std::string("no link opener is registered"));
    }
    return m_opener(url);
}

std::expected<int, std::string> WindowBase::run(AppContext context, CommandTable& commands) {
    // The context comes first because the page server keeps a reference to the assets inside it.
    m_context.emplace(std::move(context));
    m_pages.emplace(m_origin, m_context->assets);
    m_bridge.emplace(commands, *this, m_outbox, *this, m_context->metadata.version);
    return run_window();
}

std::string_view WindowBase::bridge_source() {
    auto source = bridge_script();
    return {reinterpret_cast<const char*>(source.data()), source.size()};
}

void WindowBase::page_message(std::string_view text) {
    // Messages arriving before run() has made the bridge are dropped.
    if (m_bridge) {
        m_bridge->handle(text);
    }
}

void WindowBase::focus_changed(bool focused) {
    // `m_focused` starts empty, so the first report is sent even when it is false.
    if (m_focused != focused) {
        m_focused = focused;
        m_outbox.focus_changed(focused);
    }
}

}  // namespace vaelora::shell
