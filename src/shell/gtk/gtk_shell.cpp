// The window shell on GTK 3 and WebKitGTK: the toolkit's side of the window base. A frameless, fixed-size
// window holding one web view that shows the page under the custom scheme "vaelora", with the bridge script
// injected before any page script and the page's messages arriving through a script message handler.

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <webkit2/webkit2.h>

#include "shell/gtk/gl_probe.hpp"
#include "shell/window_base.hpp"

namespace vaelora::shell {

namespace {

constexpr const char* SCHEME = "vaelora";
constexpr const char* ORIGIN = "vaelora://app";
constexpr const char* MESSAGE_HANDLER = "vaelora";

void free_string(gpointer data) {
    delete static_cast<std::string*>(data);
}

// Keys with which a web view or browser acts on its own: reload, print, find, zoom, caret browsing, history,
// full screen, developer tools. The page is an application and keeps none of them; editing keys (copy, cut,
// paste, select all, undo) stay with the page's text fields.
bool is_browser_key(const GdkEventKey& event) {
    const bool ctrl = (event.state & GDK_CONTROL_MASK) != 0;
    const bool alt = (event.state & GDK_MOD1_MASK) != 0;
    switch (gdk_keyval_to_lower(event.keyval)) {
        case GDK_KEY_F3:
        case GDK_KEY_F5:
        case GDK_KEY_F7:
        case GDK_KEY_F11:
        case GDK_KEY_F12:
        case GDK_KEY_Refresh:
        case GDK_KEY_Reload:
        case GDK_KEY_Back:
        case GDK_KEY_Forward:
        case GDK_KEY_Search:
        case GDK_KEY_ZoomIn:
        case GDK_KEY_ZoomOut:
            return true;
        case GDK_KEY_Left:
        case GDK_KEY_Right:
        case GDK_KEY_Home:
            return alt;
        case GDK_KEY_r:
        case GDK_KEY_p:
        case GDK_KEY_f:
        case GDK_KEY_g:
        case GDK_KEY_u:
        case GDK_KEY_s:
        case GDK_KEY_o:
        case GDK_KEY_plus:
        case GDK_KEY_minus:
        case GDK_KEY_equal:
        case GDK_KEY_0:
        case GDK_KEY_KP_Add:
        case GDK_KEY_KP_Subtract:
        case GDK_KEY_KP_0:
            return ctrl;
        default:
            return false;
    }
}

// A frameless window keeps the desktop's drop shadow only where the desktop composites: the toolkit then
// draws the shadow itself around client-side decorations whose title bar is an empty, hidden widget.
// Without a compositor the same decorations would draw a solid frame, so the window stays undecorated.
void add_shadow(GtkWindow* window) {
    GtkWidget* titlebar = gtk_event_box_new();
    gtk_widget_set_no_show_all(titlebar, TRUE);
    gtk_window_set_titlebar(window, titlebar);
    gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(window)), "vaelora-shadow");
    // Square corners: the page fills the window to its edges.
    static const char CSS[] = "window.vaelora-shadow, window.vaelora-shadow decoration { border-radius: 0; }";
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, CSS, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gtk_window_get_screen(window), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

// Whether the toolkit can draw the shadow: the desktop composites, and on X11 its window manager takes
// client-side frames (without that the toolkit would draw a solid frame instead).
bool desktop_draws_shadows(GdkScreen* screen) {
    if (!gdk_screen_is_composited(screen) || gdk_screen_get_rgba_visual(screen) == nullptr) {
        return false;
    }
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_SCREEN(screen)) {
        return gdk_x11_screen_supports_net_wm_hint(screen,
                                                   gdk_atom_intern_static_string("_GTK_FRAME_EXTENTS"));
    }
#endif
    return true;
}

GdkPixbuf* load_icon() {
    auto png = window_icon_png();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) {
        return nullptr;
    }
    GdkPixbuf* icon = nullptr;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        icon = gdk_pixbuf_loader_get_pixbuf(loader);
        if (icon != nullptr) {
            g_object_ref(icon);
        }
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return icon;
}

class GtkShell final : public WindowBase {
  public:
    GtkShell() : WindowBase(ORIGIN) {}
    ~GtkShell() override;

    void request_exit(int code) override;
    void minimize() override;
    void close() override;
    void start_dragging() override;

  private:
    void wake_page() override;
    std::expected<int, std::string> run_window() override;
    void build_web_view();
    void build_window();
    void deliver_to_page();
    void serve(WebKitURISchemeRequest* request);
    bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    void quit(int code);

    static void on_uri_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
    // No menu of the web view's own, no print dialog, no browser keys: each handler says "handled".
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) {
        return TRUE;
    }
    static gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer) { return TRUE; }
    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
        return is_browser_key(*event) ? TRUE : FALSE;
    }
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
    static void on_view_close(WebKitWebView*, gpointer self) { static_cast<GtkShell*>(self)->close(); }
    static gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer self);
    static void on_realize(GtkWidget* window, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
#ifdef VAELORA_TEST_AUTOMATION
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer self);
#endif

    GMainLoop* m_loop = g_main_loop_new(nullptr, FALSE);
    WebKitWebContext* m_web_context = nullptr;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    std::atomic<bool> m_exit_requested = false;
    std::atomic<int> m_exit_code = 0;
    guint32 m_press_time = GDK_CURRENT_TIME;
};

GtkShell::~GtkShell() {
    if (m_window != nullptr) {
        gtk_widget_destroy(m_window);
    }
    if (m_web_context != nullptr) {
        g_object_unref(m_web_context);
    }
    g_main_loop_unref(m_loop);
}

void GtkShell::request_exit(int code) {
    struct Exit {
        GtkShell* shell;
        int code;
    };
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* exit = static_cast<Exit*>(data);
            exit->shell->quit(exit->code);
            return G_SOURCE_REMOVE;
        },
        new Exit{this, code}, [](gpointer data) { delete static_cast<Exit*>(data); });
}

void GtkShell::quit(int code) {
    if (!m_exit_requested.exchange(true)) {
        m_exit_code = code;
    }
    g_main_loop_quit(m_loop);
}

void GtkShell::wake_page() {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
            static_cast<GtkShell*>(self)->deliver_to_page();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void GtkShell::deliver_to_page() {
    auto script = outbox().take_script();
    if (!script || m_view == nullptr) {
        return;
    }
    webkit_web_view_evaluate_javascript(m_view, script->data(), static_cast<gssize>(script->size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::minimize() {
    gtk_window_iconify(GTK_WINDOW(m_window));
}

void GtkShell::close() {
    // Closed from the main loop, not inside the web view's own callback that asked for it.
    g_idle_add(
        [](gpointer self) -> gboolean {
            if (GtkWidget* window = static_cast<GtkShell*>(self)->m_window) {
                gtk_window_close(GTK_WINDOW(window));
            }
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkShell::start_dragging() {
    GdkWindow* gdk_window = gtk_widget_get_window(m_window);
    if (gdk_window == nullptr) {
        return;
    }
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(m_window));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) {
        return;
    }
    // The page's request arrives after the press; once the button is up a move would follow the pointer
    // until the next click, so a released button starts nothing.
    GdkModifierType state = static_cast<GdkModifierType>(0);
    gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &state);
    if ((state & GDK_BUTTON1_MASK) == 0) {
        return;
    }
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(m_window), GDK_BUTTON_PRIMARY, x, y, m_press_time);
}

void GtkShell::serve(WebKitURISchemeRequest* request) {
    PageResponse answer = pages().respond(webkit_uri_scheme_request_get_uri(request));
    auto* body = new std::string(std::move(answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), free_string, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), answer.reason.c_str());
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

bool GtkShell::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No other window ever opens; the bridge script sends new-window links to the system's opener.
        webkit_policy_decision_ignore(decision);
        return true;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        std::string_view uri = webkit_uri_request_get_uri(request);
        if (pages().may_navigate(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return true;
    }
    return false;
}

void GtkShell::on_uri_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkShell*>(self)->serve(request);
}

void GtkShell::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
        return;
    }
    char* text = jsc_value_to_string(value);
    shell->page_message(text);
    g_free(text);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) {
    return static_cast<GtkShell*>(self)->decide_policy(decision, type) ? TRUE : FALSE;
}

gboolean GtkShell::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
        static_cast<GtkShell*>(self)->m_press_time = event->time;
    }
    return FALSE;  // the page still gets the press
}

gboolean GtkShell::on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer self) {
    static_cast<GtkShell*>(self)->focus_changed(event->in != 0);
    return FALSE;
}

void GtkShell::on_realize(GtkWidget* window, gpointer self) {
    const auto& settings = static_cast<GtkShell*>(self)->context().window;
    // Window managers that read these hints offer no maximise or resize action for the window.
    int functions = GDK_FUNC_MOVE;
    if (settings.resizable) {
        functions |= GDK_FUNC_RESIZE;
    }
    if (settings.maximizable) {
        functions |= GDK_FUNC_MAXIMIZE;
    }
    if (settings.minimizable) {
        functions |= GDK_FUNC_MINIMIZE;
    }
    if (settings.closable) {
        functions |= GDK_FUNC_CLOSE;
    }
    gdk_window_set_functions(gtk_widget_get_window(window), static_cast<GdkWMFunction>(functions));
}

void GtkShell::on_destroy(GtkWidget*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    shell->m_window = nullptr;
    shell->m_view = nullptr;
    shell->quit(0);
}

#ifdef VAELORA_TEST_AUTOMATION
void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->context().metadata.product_name.c_str());
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), self);
}

WebKitWebView* GtkShell::on_automation_create_web_view(WebKitAutomationSession*, gpointer self) {
    // The driver takes over the one window's view; it never gets a second window.
    return static_cast<GtkShell*>(self)->m_view;
}
#endif

void GtkShell::build_web_view() {
    m_web_context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(m_web_context, SCHEME, on_uri_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_web_context);
    // A secure, CORS-capable origin: module scripts, dynamic imports and the clipboard work as on https.
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);

    bool automation = false;
#ifdef VAELORA_TEST_AUTOMATION
    // Test builds only: WebKit's WebDriver starts the launcher with WEBKIT_INSPECTOR_SERVER set.
    automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
    if (automation) {
        webkit_web_context_set_automation_allowed(m_web_context, TRUE);
        g_signal_connect(m_web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
#endif

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script(bridge_source());
    WebKitUserScript* bridge =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    g_signal_connect(content, "script-message-received::vaelora", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(content, MESSAGE_HANDLER);

    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context,
                                          "user-content-manager", content, "is-controlled-by-automation",
                                          automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);

    WebKitSettings* settings = webkit_web_view_get_settings(m_view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Composited on the GPU where the display has a hardware GL path; on the CPU elsewhere (virtual
    // displays), where GL emulated in software left the page blank.
    webkit_settings_set_hardware_acceleration_policy(
        settings, has_hardware_gl(gtk_widget_get_display(GTK_WIDGET(m_view)))
                      ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                      : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(m_view, "context-menu", G_CALLBACK(on_context_menu), this);
    g_signal_connect(m_view, "print", G_CALLBACK(on_print), this);
    g_signal_connect(m_view, "key-press-event", G_CALLBACK(on_key_press), this);
    g_signal_connect(m_view, "button-press-event", G_CALLBACK(on_button_press), this);
    // The view asks to be closed when a WebDriver session ends: that closes the window.
    g_signal_connect(m_view, "close", G_CALLBACK(on_view_close), this);
}

void GtkShell::build_window() {
    const WindowSettings& settings = context().window;
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(m_window);
    gtk_window_set_role(window, settings.label.c_str());
    gtk_window_set_title(window, settings.title.c_str());
    gtk_window_set_default_size(window, settings.width, settings.height);
    gtk_window_set_resizable(window, settings.resizable ? TRUE : FALSE);
    GdkScreen* screen = gtk_window_get_screen(window);
    if (!settings.decorations && settings.shadow && desktop_draws_shadows(screen)) {
        add_shadow(window);
    } else {
        gtk_window_set_decorated(window, settings.decorations ? TRUE : FALSE);
    }
    gtk_window_set_deletable(window, settings.closable ? TRUE : FALSE);
    if (settings.centered) {
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    }
    if (GdkPixbuf* icon = load_icon()) {
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
    }
    gtk_widget_set_size_request(GTK_WIDGET(m_view), settings.width, settings.height);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));

    g_signal_connect(m_window, "realize", G_CALLBACK(on_realize), this);
    g_signal_connect(m_window, "focus-in-event", G_CALLBACK(on_focus_change), this);
    g_signal_connect(m_window, "focus-out-event", G_CALLBACK(on_focus_change), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
}

std::expected<int, std::string> GtkShell::run_window() {
    g_set_application_name(context().metadata.product_name.c_str());

    build_web_view();
    build_window();
    webkit_web_view_load_uri(m_view, pages().page_url().c_str());
    if (context().window.visible) {
        gtk_widget_show_all(m_window);
        if (context().window.focused) {
            gtk_window_present(GTK_WINDOW(m_window));
        }
    }

    g_main_loop_run(m_loop);

    if (m_window != nullptr) {
        GtkWidget* window = m_window;
        m_window = nullptr;
        m_view = nullptr;
        g_signal_handlers_disconnect_by_data(window, this);
        gtk_widget_destroy(window);
    }
    return m_exit_code.load();
}

}  // namespace

std::expected<std::unique_ptr<WindowShell>, std::string> WindowShell::create() {
    // The window's class, which desktop files and window managers match against. The toolkit derives a
    // capitalised class from the program name while it starts, so the class is set afterwards.
    g_set_prgname("vaelora-launcher");
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(std::string("cannot open the display"));
    }
    gdk_set_program_class("vaelora-launcher");
    return std::unique_ptr<WindowShell>(new GtkShell());
}

}  // namespace vaelora::shell
