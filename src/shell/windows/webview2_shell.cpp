// The window shell on Win32 and WebView2: the toolkit's side of the window base. A frameless, fixed-size
// window (with the system's drop shadow) holding one WebView2 that shows the page at
// https://vaelora.localhost/, with the bridge script added before any page script and the page's messages
// arriving as web messages.

#include "platform/windows/text.hpp"  // windows.h with the project's settings

#include <dwmapi.h>
#include <shlwapi.h>
#include <wrl.h>

#include <WebView2.h>

#include <atomic>
#include <optional>
#include <string>

#include "platform/system.hpp"
#include "shell/window_base.hpp"

using Microsoft::WRL::Callback;
using Microsoft::WRL::ComPtr;

namespace vaelora::shell {

namespace {

using platform::windows::narrow;
using platform::windows::widen;

constexpr wchar_t WINDOW_CLASS[] = L"VaeloraLauncherWindow";
constexpr const char* ORIGIN = "https://vaelora.localhost";
constexpr wchar_t PAGE_FILTER[] = L"https://vaelora.localhost/*";

// Messages posted to the window from any thread.
constexpr UINT WM_APP_DELIVER = WM_APP + 1;
constexpr UINT WM_APP_EXIT = WM_APP + 2;

// A string the WebView2 API allocated, as UTF-8.
std::string take_string(LPWSTR text) {
    std::string out = text != nullptr ? narrow(text).value_or(std::string()) : std::string();
    ::CoTaskMemFree(text);
    return out;
}

class WebView2Shell final : public WindowBase {
  public:
    WebView2Shell() : WindowBase(ORIGIN), m_thread_id(::GetCurrentThreadId()) {}
    ~WebView2Shell() override;

    void request_exit(int code) override;
    void minimize() override { ::ShowWindow(m_hwnd, SW_MINIMIZE); }
    void close() override { ::PostMessageW(m_hwnd, WM_CLOSE, 0, 0); }
    void start_dragging() override;

  private:
    void wake_page() override;
    std::expected<int, std::string> run_window() override;
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    std::expected<void, std::string> create_window();
    void create_web_view();
    HRESULT on_controller(ICoreWebView2Controller* controller);
    void configure_view();
    void add_view_handlers();
    void serve(ICoreWebView2WebResourceRequestedEventArgs* args);
    void deliver_to_page();
    void fit_web_view();

    DWORD m_thread_id;
    std::atomic<HWND> m_hwnd = nullptr;
    std::atomic<bool> m_exit_pending = false;
    std::atomic<int> m_exit_code = 0;
    bool m_exit_requested = false;
    HICON m_icon = nullptr;
    ComPtr<ICoreWebView2Environment> m_environment;
    ComPtr<ICoreWebView2Controller> m_controller;
    ComPtr<ICoreWebView2> m_view;
    std::optional<std::string> m_failure;
    // Handlers stay for the view's life, so their registrations are not kept apart.
    EventRegistrationToken m_token{};
};

WebView2Shell::~WebView2Shell() {
    m_view.Reset();
    if (m_controller) {
        m_controller->Close();
        m_controller.Reset();
    }
    m_environment.Reset();
    if (m_icon != nullptr) {
        ::DestroyIcon(m_icon);
    }
    ::CoUninitialize();
}

void WebView2Shell::request_exit(int code) {
    HWND hwnd = m_hwnd.load();
    if (hwnd != nullptr) {
        if (!::PostMessageW(hwnd, WM_APP_EXIT, static_cast<WPARAM>(code), 0)) {
            // The window's queue refused the request (it is full): take the window down without waiting for
            // its thread and end the process with the code, rather than leave the launcher running.
            ::ShowWindowAsync(hwnd, SW_HIDE);
            ::ExitProcess(static_cast<UINT>(code));
        }
        return;
    }
    // Before the window exists: run() ends as soon as it starts.
    m_exit_code = code;
    m_exit_pending = true;
    ::PostThreadMessageW(m_thread_id, WM_NULL, 0, 0);
}

void WebView2Shell::wake_page() {
    // Posted to the window, not the thread: thread messages are lost while a window move runs its own loop.
    if (HWND hwnd = m_hwnd.load()) {
        ::PostMessageW(hwnd, WM_APP_DELIVER, 0, 0);
    }
}

void WebView2Shell::deliver_to_page() {
    auto json = outbox().take_json();
    if (!json || !m_view) {
        return;
    }
    if (auto wide = widen(*json)) {
        m_view->PostWebMessageAsJson(wide->c_str());
    }
}

void WebView2Shell::start_dragging() {
    // The page's request arrives after the press; a move is started only while the button is still held.
    const int button = ::GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
    if ((::GetAsyncKeyState(button) & 0x8000) == 0) {
        return;
    }
    POINT cursor{};
    ::GetCursorPos(&cursor);
    ::ReleaseCapture();
    ::PostMessageW(m_hwnd, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(cursor.x, cursor.y));
}

void WebView2Shell::fit_web_view() {
    if (m_controller) {
        RECT bounds{};
        ::GetClientRect(m_hwnd, &bounds);
        m_controller->put_Bounds(bounds);
    }
}

LRESULT CALLBACK WebView2Shell::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        auto* shell = static_cast<WebView2Shell*>(create->lpCreateParams);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(shell));
        shell->m_hwnd = hwnd;
    }
    auto* shell = reinterpret_cast<WebView2Shell*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (shell == nullptr) {
        return ::DefWindowProcW(hwnd, message, wparam, lparam);
    }
    return shell->handle(hwnd, message, wparam, lparam);
}

LRESULT WebView2Shell::handle(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_NCCALCSIZE:
            // The whole window is client area: no frame or title bar is drawn, the DWM shadow stays.
            if (wparam == TRUE) {
                return 0;
            }
            break;
        case WM_NCHITTEST: {
            // No edge resizes the window; only an explicit move (start_dragging) moves it.
            LRESULT hit = ::DefWindowProcW(hwnd, message, wparam, lparam);
            return hit == HTCAPTION ? HTCAPTION : HTCLIENT;
        }
        case WM_NCLBUTTONDBLCLK:
            // A double press on the drag region would maximise; the window keeps its size.
            if (wparam == HTCAPTION) {
                return 0;
            }
            break;
        case WM_SYSCOMMAND:
            if ((wparam & 0xFFF0) == SC_MAXIMIZE || (wparam & 0xFFF0) == SC_SIZE) {
                return 0;
            }
            break;
        case WM_ACTIVATE:
            focus_changed(LOWORD(wparam) != WA_INACTIVE);
            break;
        case WM_SIZE:
            fit_web_view();
            return 0;
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            ::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                           suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_APP_DELIVER:
            deliver_to_page();
            return 0;
        case WM_APP_EXIT:
            if (!m_exit_requested) {
                m_exit_requested = true;
                m_exit_code = static_cast<int>(wparam);
            }
            ::DestroyWindow(hwnd);
            return 0;
        case WM_DESTROY:
            if (m_controller) {
                m_controller->Close();
            }
            m_hwnd = nullptr;
            ::PostQuitMessage(m_exit_code.load());
            return 0;
        default:
            break;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

std::expected<void, std::string> WebView2Shell::create_window() {
    const WindowSettings& settings = context().window;
    HINSTANCE instance = ::GetModuleHandleW(nullptr);

    // The window's own icon: the 32 x 32 image compiled into the executable.
    auto png = window_icon_png();
    m_icon = ::CreateIconFromResourceEx(const_cast<PBYTE>(png.data()), static_cast<DWORD>(png.size()), TRUE,
                                        0x00030000, 32, 32, LR_DEFAULTCOLOR);

    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = instance;
    window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    window_class.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
    window_class.hIconSm = m_icon;
    window_class.lpszClassName = WINDOW_CLASS;
    if (::RegisterClassExW(&window_class) == 0) {
        return std::unexpected(std::string("cannot register the window class"));
    }

    // Logical pixels scaled to the display; centred on the primary work area.
    const UINT dpi = ::GetDpiForSystem();
    const int width = ::MulDiv(settings.width, static_cast<int>(dpi), 96);
    const int height = ::MulDiv(settings.height, static_cast<int>(dpi), 96);
    RECT work{};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    const int x = settings.centered ? work.left + (work.right - work.left - width) / 2 : CW_USEDEFAULT;
    const int y = settings.centered ? work.top + (work.bottom - work.top - height) / 2 : CW_USEDEFAULT;

    DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
    if (settings.minimizable) {
        style |= WS_MINIMIZEBOX;
    }
    if (settings.resizable) {
        style |= WS_THICKFRAME;
    }
    if (settings.maximizable) {
        style |= WS_MAXIMIZEBOX;
    }
    auto title = widen(settings.title).value_or(L"");
    HWND hwnd = ::CreateWindowExW(0, WINDOW_CLASS, title.c_str(), style, x, y, width, height, nullptr,
                                  nullptr, instance, this);
    if (hwnd == nullptr) {
        return std::unexpected(std::string("cannot create the window"));
    }
    // Anything queued while the window was being made (its first activation) goes out from here on.
    wake_page();
    if (m_icon != nullptr) {
        ::SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_icon));
        ::SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_icon));
    }
    if (settings.shadow) {
        const MARGINS shadow{1, 1, 1, 1};
        ::DwmExtendFrameIntoClientArea(hwnd, &shadow);
    }
    if (!settings.closable) {
        ::EnableMenuItem(::GetSystemMenu(hwnd, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
    }
    // Let the frame change take effect before the window is shown.
    ::SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
    if (settings.visible) {
        ::ShowWindow(hwnd, settings.focused ? SW_SHOW : SW_SHOWNOACTIVATE);
        if (settings.focused) {
            ::SetForegroundWindow(hwnd);
        }
    }
    return {};
}

void WebView2Shell::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(&request))) {
        return;
    }
    LPWSTR raw_uri = nullptr;
    request->get_Uri(&raw_uri);
    PageResponse answer = pages().respond(take_string(raw_uri));

    IStream* stream = ::SHCreateMemStream(reinterpret_cast<const BYTE*>(answer.body.data()),
                                          static_cast<UINT>(answer.body.size()));
    auto reason = widen(answer.reason).value_or(L"");
    auto headers = widen("Content-Type: " + answer.content_type).value_or(L"");
    ComPtr<ICoreWebView2WebResourceResponse> response;
    m_environment->CreateWebResourceResponse(stream, answer.status, reason.c_str(), headers.c_str(),
                                             &response);
    if (stream != nullptr) {
        stream->Release();
    }
    args->put_Response(response.Get());
}

// The page is an application: no developer tools, status bar, zoom, menu of the view's own or browser keys.
void WebView2Shell::configure_view() {
    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(m_view->get_Settings(&settings))) {
        settings->put_AreDevToolsEnabled(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_IsZoomControlEnabled(FALSE);
        settings->put_IsWebMessageEnabled(TRUE);
        // The page is an application: no menu of the view's own and no browser keys (reload, print, find,
        // zoom); the editing keys of text fields (copy, cut, paste, select all, undo) stay.
        settings->put_AreDefaultContextMenusEnabled(FALSE);
        ComPtr<ICoreWebView2Settings3> keys;
        if (SUCCEEDED(settings.As(&keys))) {
            keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
        }
    }
}

// The page's resources come from the executable, its messages go to the bridge, and the view never leaves it.
void WebView2Shell::add_view_handlers() {
    m_view->AddWebResourceRequestedFilter(PAGE_FILTER, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    m_view->add_WebResourceRequested(
        Callback<ICoreWebView2WebResourceRequestedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                serve(args);
                return S_OK;
            })
            .Get(),
        &m_token);

    m_view->add_WebMessageReceived(
        Callback<ICoreWebView2WebMessageReceivedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                LPWSTR message = nullptr;
                if (SUCCEEDED(args->TryGetWebMessageAsString(&message))) {
                    page_message(take_string(message));
                }
                return S_OK;
            })
            .Get(),
        &m_token);

    // The view never leaves the page and opens no other window; new-window links go to the system's opener
    // through the bridge script.
    m_view->add_NavigationStarting(
        Callback<ICoreWebView2NavigationStartingEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                LPWSTR raw = nullptr;
                args->get_Uri(&raw);
                if (!pages().may_navigate(take_string(raw))) {
                    args->put_Cancel(TRUE);
                }
                return S_OK;
            })
            .Get(),
        &m_token);
    m_view->add_NewWindowRequested(
        Callback<ICoreWebView2NewWindowRequestedEventHandler>(
            [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                args->put_Handled(TRUE);
                return S_OK;
            })
            .Get(),
        &m_token);
}

HRESULT WebView2Shell::on_controller(ICoreWebView2Controller* controller) {
    m_controller = controller;
    m_controller->get_CoreWebView2(&m_view);
    fit_web_view();

    configure_view();
    add_view_handlers();

    // The bridge is registered before the first navigation, so it runs before any page script.
    auto script = widen(bridge_source()).value_or(L"");
    return m_view->AddScriptToExecuteOnDocumentCreated(
        script.c_str(),
        Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>([this](
                                                                                       HRESULT result,
                                                                                       LPCWSTR) -> HRESULT {
            if (FAILED(result)) {
                m_failure = "cannot add the bridge script";
                ::DestroyWindow(m_hwnd.load());
                return result;
            }
            auto page = widen(pages().page_url()).value_or(L"");
            return m_view->Navigate(page.c_str());
        }).Get());
}

void WebView2Shell::create_web_view() {
    // The web view's own data lives with the user's local data, never beside the executable.
    std::wstring data_folder;
    if (auto local = platform::local_data_dir()) {
        data_folder = (*local / context().metadata.identifier / "EBWebView").wstring();
    }
    HRESULT result = ::CreateCoreWebView2EnvironmentWithOptions(
        nullptr, data_folder.empty() ? nullptr : data_folder.c_str(), nullptr,
        Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            [this](HRESULT created, ICoreWebView2Environment* environment) -> HRESULT {
                if (FAILED(created) || environment == nullptr) {
                    m_failure = "cannot start the WebView2 runtime";
                    ::DestroyWindow(m_hwnd.load());
                    return created;
                }
                m_environment = environment;
                return m_environment->CreateCoreWebView2Controller(
                    m_hwnd.load(), Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                                       [this](HRESULT made, ICoreWebView2Controller* controller) -> HRESULT {
                                           if (FAILED(made) || controller == nullptr) {
                                               m_failure = "cannot create the web view";
                                               ::DestroyWindow(m_hwnd.load());
                                               return made;
                                           }
                                           return on_controller(controller);
                                       })
                                       .Get());
            })
            .Get());
    if (FAILED(result)) {
        m_failure = "the WebView2 runtime is not installed";
        ::DestroyWindow(m_hwnd.load());
    }
}

std::expected<int, std::string> WebView2Shell::run_window() {
    if (m_exit_pending) {
        return m_exit_code.load();
    }
    if (auto created = create_window(); !created) {
        return std::unexpected(created.error());
    }
    create_web_view();

    MSG message{};
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.hwnd == nullptr && m_exit_pending) {
            ::PostMessageW(m_hwnd.load(), WM_APP_EXIT, static_cast<WPARAM>(m_exit_code.load()), 0);
        }
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    if (m_failure) {
        return std::unexpected(*m_failure);
    }
    return m_exit_code.load();
}

}  // namespace

std::expected<std::unique_ptr<WindowShell>, std::string> WindowShell::create() {
    // Per-monitor DPI awareness comes from the executable's manifest.
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        return std::unexpected(std::string("cannot initialise COM"));
    }
    return std::unique_ptr<WindowShell>(new WebView2Shell());
}

}  // namespace vaelora::shell
