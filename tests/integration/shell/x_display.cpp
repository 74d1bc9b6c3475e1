/*
 * Drives a private X server from two sides: command-line tools list windows, read properties and
 * take pictures, while an Xlib connection sends input, focus changes and window messages. Both
 * sides reach the server through the one shared VirtualDisplay, which the first use starts. Window
 * ids pass between them as hexadecimal text, which XInput parses back to numbers. Input goes out
 * in order, with XSync making the server process it before a method returns.
 */
#include "x_display.hpp"

#include <signal.h>

#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

// After the test framework: Xlib defines short macro names (None, Bool, Status).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace vaelora::test {

namespace {

using Clock = std::chrono::steady_clock;

// The header holds the connection as void*, which keeps Xlib's macros out of the files that
// include it.
Display* as_display(void* display) {
    return static_cast<Display*>(display);
}

// Takes the first match: "Width: 720" gives 720 for the label "Width". A label that is absent
// gives -1.
int field(const std::string& text, const std::string& label) {
    std::smatch match;
    if (std::regex_search(text, match, std::regex(label + R"(:\s+(-?\d+))"))) {
        return std::stoi(match[1]);
    }
    return -1;
}

}  // namespace

// The local static is built on the first call and destroyed at program exit. If the constructor
// throws, the next call tries again.
VirtualDisplay& VirtualDisplay::shared() {
    static VirtualDisplay display;
    return display;
}

VirtualDisplay::VirtualDisplay() {
    // -displayfd picks a free display number and writes it to our pipe once the server accepts clients.
    m_server = std::make_unique<ChildProcess>(
        ChildProcess::Options{.program = "/usr/bin/Xvfb",
                              .args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                              .env = {},
                              .collect_errors = true});
    // Blocks until the server writes its number, so clients can connect once this returns. No line
    // within 60 seconds, or an empty one, counts as a failed start.
    auto number = m_server->read_line(std::chrono::seconds(60));
    if (!number || number->empty()) {
        throw std::runtime_error("Xvfb did not start: " + m_server->error_output());
    }
    m_name = ":" + *number;
}

VirtualDisplay::~VirtualDisplay() {
    if (m_server) {
        // SIGTERM lets Xvfb remove its own lock file and socket; the harder stop follows only
        // after ten seconds without an exit.
        kill(static_cast<pid_t>(m_server->pid()), SIGTERM);
        if (!m_server->wait_exit(std::chrono::seconds(10))) {
            m_server->kill();
        }
    }
}

std::optional<WindowInfo> window_info(const std::string& id) {
    // The window may be gone by now (a window of an earlier process, say).
    auto output = try_tool("/usr/bin/xwininfo", {"-id", id}, VirtualDisplay::shared().env());
    if (!output) {
        return std::nullopt;
    }
    const std::string& text = *output;
    // A window that is unmapped, or whose parent is, has another map state and counts as absent.
    if (text.find("Map State: IsViewable") == std::string::npos) {
        return std::nullopt;
    }
    // The absolute corner is measured from the root window, so it fits both move_to and the crop
    // in brightness_deviation.
    return WindowInfo{id, field(text, "Absolute upper-left X"), field(text, "Absolute upper-left Y"),
                      field(text, "Width"), field(text, "Height")};
}

// The pattern includes both quotes, so "Vaelora" does not match "Vaelora Launcher". The deadline
// is checked between rounds: a zero timeout returns without looking, and a round already begun
// runs to its end.
std::optional<WindowInfo> wait_for_window(const std::string& title, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // Lines of the tree look like:   0x20000e "Vaelora Launcher": ("vaelora-launcher" ...)  720x450+280+175
    // ...
    const std::regex line("^\\s*(0x[0-9a-f]+) \"" + title + "\":");
    while (Clock::now() < deadline) {
        // Walking the tree fails when a window goes away meanwhile; the next round tries again.
        auto listing = try_tool("/usr/bin/xwininfo", {"-root", "-tree"}, VirtualDisplay::shared().env());
        std::istringstream tree(listing.value_or(std::string()));
        for (std::string text; std::getline(tree, text);) {
            std::smatch match;
            if (std::regex_search(text, match, line)) {
                // A matching title may belong to a window not shown, so the scan goes on to later
                // lines with the same title.
                if (auto info = window_info(match[1])) {
                    return info;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::nullopt;
}

std::string window_properties(const std::string& id, const std::vector<std::string>& names) {
    std::vector<std::string> args{"-id", id};
    args.insert(args.end(), names.begin(), names.end());
    return run_tool("/usr/bin/xprop", args, VirtualDisplay::shared().env());
}

void take_screenshot(const std::string& path) {
    run_tool("/usr/bin/import", {"-window", "root", path}, VirtualDisplay::shared().env());
}

double brightness_deviation(const std::string& path, const WindowInfo& area) {
    std::string crop = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
                       std::to_string(area.x) + "+" + std::to_string(area.y);
    // For a 720x450 window at (280, 175) the crop is "720x450+280+175". +repage drops the offset
    // the crop leaves behind, and "info:" prints the formatted number instead of writing an image.
    std::string text = run_tool("/usr/bin/convert",
                                {path, "-crop", crop, "+repage", "-colorspace", "Gray", "-format",
                                 "%[fx:standard_deviation]", "info:"},
                                {});
    return std::stod(text);
}

namespace {

// A loaded machine now and then refuses a connection to the virtual display; a few tries ride that out.
void* open_display(const std::string& name) {
    // Twenty tries with 250 ms pauses give up after about five seconds; the constructor turns the
    // null result into an exception.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (Display* display = XOpenDisplay(name.c_str()); display != nullptr) {
            return display;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return nullptr;
}

}  // namespace

XInput::XInput() : m_display(open_display(VirtualDisplay::shared().name())) {
    if (m_display == nullptr) {
        throw std::runtime_error("cannot open the display " + VirtualDisplay::shared().name());
    }
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(as_display(m_display), &event_base, &error_base, &major, &minor)) {
        throw std::runtime_error("the display has no XTest extension");
    }
}

XInput::~XInput() {
    if (m_desktop_window != 0) {
        Display* display = as_display(m_display);
        // Properties on the root window outlive the client that set them, so they are deleted by
        // hand; otherwise later programs would still see the announcement.
        XDeleteProperty(display, XDefaultRootWindow(display), XInternAtom(display, "_NET_SUPPORTED", False));
        XDeleteProperty(display, XDefaultRootWindow(display),
                        XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False));
        XDestroyWindow(display, m_desktop_window);
    }
    if (m_other_window != 0) {
        XDestroyWindow(as_display(m_display), m_other_window);
    }
    XCloseDisplay(as_display(m_display));
}

void XInput::move_to(int x, int y) {
    // Screen -1 means the screen the pointer is already on.
    XTestFakeMotionEvent(as_display(m_display), -1, x, y, CurrentTime);
    XSync(as_display(m_display), False);
}

void XInput::press(unsigned button) {
    XTestFakeButtonEvent(as_display(m_display), button, True, CurrentTime);
    XSync(as_display(m_display), False);
}

void XInput::release(unsigned button) {
    XTestFakeButtonEvent(as_display(m_display), button, False, CurrentTime);
    XSync(as_display(m_display), False);
}

void XInput::click(int x, int y, unsigned button) {
    // Button events land wherever the pointer is, so the move comes first. The final pause gives
    // the program time to react, which XSync does not wait for.
    move_to(x, y);
    press(button);
    release(button);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void XInput::key(const std::string& name, const std::vector<std::string>& modifiers) {
    Display* display = as_display(m_display);
    auto code = [display](const std::string& keysym) {
        // A keycode names a physical key, so "r" and "R" share one; a capital needs Shift_L among
        // the modifiers.
        KeyCode keycode = XKeysymToKeycode(display, XStringToKeysym(keysym.c_str()));
        if (keycode == 0) {
            throw std::runtime_error("no key for " + keysym);
        }
        return keycode;
    };
    for (const auto& modifier : modifiers) {
        XTestFakeKeyEvent(display, code(modifier), True, CurrentTime);
    }
    XTestFakeKeyEvent(display, code(name), True, CurrentTime);
    XTestFakeKeyEvent(display, code(name), False, CurrentTime);
    // Releases in reverse order: Control_L and Shift_L with "r" gives Control down, Shift down, r
    // down, r up, Shift up, Control up.
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
        XTestFakeKeyEvent(display, code(*it), False, CurrentTime);
    }
    XSync(display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void XInput::type(const std::string& text) {
    // Works because a letter's or digit's keysym name is the character itself; a space is named
    // "space" and needs key().
    for (char c : text) {
        key(std::string(1, c));
    }
}

void XInput::glide_by(int from_x, int from_y, int dx, int dy) {
    constexpr int STEPS = 10;
    for (int i = 1; i <= STEPS; ++i) {
        // Multiplying before dividing keeps the rounding from adding up: dx = 25 gives offsets 2,
        // 5, 7 and so on, ending at exactly 25. The caller presses before and releases after.
        move_to(from_x + dx * i / STEPS, from_y + dy * i / STEPS);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
}

void XInput::focus(const std::string& id) {
    Display* display = as_display(m_display);
    Window target = 0;
    if (id.empty()) {
        // Created once, reused by later calls and destroyed with this object. It must be viewable
        // before it can take the focus, hence the mapping and the pause.
        if (m_other_window == 0) {
            m_other_window = XCreateSimpleWindow(display, XDefaultRootWindow(display), 0, 0, 50, 50, 0, 0, 0);
            XMapWindow(display, m_other_window);
            XSync(display, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        target = m_other_window;
    } else {
        target = std::stoul(id, nullptr, 16);
    }
    // If the focused window stops being viewable, the focus reverts to the pointer root, and keys
    // go to the window under the pointer.
    XSetInputFocus(display, target, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
}

void XInput::request_close(const std::string& id) {
    Display* display = as_display(m_display);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = std::stoul(id, nullptr, 16);
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the message to the client that created the
    // window. That program decides whether to close; nothing here waits for it.
    XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
    XSync(display, False);
}

void XInput::announce_compositing_desktop() {
    Display* display = as_display(m_display);
    Window root = XDefaultRootWindow(display);
    m_desktop_window = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    Window check = m_desktop_window;
    Atom check_atom = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    XChangeProperty(display, root, check_atom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&check), 1);
    // The window carries its own id as well, because programs follow the root's property and check
    // that both agree, which exposes a stale announcement.
    XChangeProperty(display, check, check_atom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&check), 1);
    Atom supported = XInternAtom(display, "_GTK_FRAME_EXTENTS", False);
    XChangeProperty(display, root, XInternAtom(display, "_NET_SUPPORTED", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&supported), 1);
    // Owning this selection is how programs detect a compositor; S0 stands for screen 0, the one
    // Xvfb is started with.
    XSetSelectionOwner(display, XInternAtom(display, "_NET_WM_CM_S0", False), check, CurrentTime);
    XSync(display, False);
}

std::vector<unsigned long> XInput::viewable_top_windows() {
    Display* display = as_display(m_display);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<unsigned long> viewable;
    // Children of the root come in stacking order, bottom first, and the result keeps it. The
    // mapped window from focus("") is listed too, the never mapped desktop window is not. A failed
    // query gives an empty list.
    if (XQueryTree(display, XDefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
                attributes.map_state == IsViewable) {
                viewable.push_back(children[i]);
            }
        }
        XFree(children);
    }
    return viewable;
}

}  // namespace vaelora::test
