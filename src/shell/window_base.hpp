#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/page_bridge.hpp"
#include "shell/page_server.hpp"
#include "shell/window_shell.hpp"

namespace vaelora::shell {

// What every window backend shares: the link opener, the outbox and the bridge to the command table, the
// page's origin with its navigation rule and file answers, and focus reporting. A backend adds only its
// toolkit's calls: waking its thread, the window actions, and building and running the window.
class WindowBase : public WindowShell, public WindowControls {
  public:
    std::expected<void, std::string> open_url(const std::string& url) final;
    void register_link_opener(LinkOpener opener) final { m_opener = std::move(opener); }
    EventSink& events() final { return m_outbox; }
    std::expected<int, std::string> run(AppContext context, CommandTable& commands) final;

  protected:
    // `origin`: the scheme and host the backend's web view serves the page under.
    explicit WindowBase(std::string origin);

    // Asks the window's thread, from any thread, to hand what the outbox holds to the page soon.
    virtual void wake_page() = 0;
    // Builds the window, loads the page and runs the event loop on this thread until it ends.
    [[nodiscard]] virtual std::expected<int, std::string> run_window() = 0;

    [[nodiscard]] const AppContext& context() const { return *m_context; }
    [[nodiscard]] const PageServer& pages() const { return *m_pages; }
    [[nodiscard]] PageOutbox& outbox() { return m_outbox; }
    // The bridge script that every page gets before its own scripts.
    [[nodiscard]] static std::string_view bridge_source();

    // A message the page posted, on the window's thread.
    void page_message(std::string_view text);
    // The window gained or lost the keyboard focus; the page hears of changes only.
    void focus_changed(bool focused);

  private:
    std::string m_origin;
    PageOutbox m_outbox;
    LinkOpener m_opener;
    std::optional<AppContext> m_context;
    std::optional<PageServer> m_pages;
    std::optional<PageBridge> m_bridge;
    std::optional<bool> m_focused;
};

}  // namespace vaelora::shell
