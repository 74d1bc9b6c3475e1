// Takes the keyboard focus away from a window and gives it back, as a player does who switches to another
// program and returns: a small window of our own holds the focus for a moment.
//
//   x-focus [--away-ms N] "<window title>"
//
// The focus stays away N milliseconds (default 400: long enough for the toolkit to report the loss).
//
// Talks to the X server named by DISPLAY. Exit status 0 when the focus went away and came back, 1 when no
// viewable top-level window has that title, 2 when the display cannot be opened or the focus did not move.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "x_window.hpp"

namespace {

Window focused_window(Display* display) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return focus;
}

// The focus moves only to a mapped window; wait until the server says ours is.
void map_and_wait(Display* display, Window window) {
    XSelectInput(display, window, StructureNotifyMask);
    XMapWindow(display, window);
    for (;;) {
        XEvent event{};
        XNextEvent(display, &event);
        if (event.type == MapNotify && event.xmap.window == window) {
            return;
        }
    }
}

void pause_ms(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

int main(int argc, char** argv) {
    int away_ms = 400;
    if (argc == 4 && std::string_view(argv[1]) == "--away-ms") {
        const std::string_view text = argv[2];
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), away_ms);
        if (error != std::errc{} || end != text.data() + text.size() || away_ms < 0) {
            argc = 0;
        }
    } else if (argc != 2) {
        argc = 0;
    }
    if (argc == 0) {
        std::fprintf(stderr, "usage: x-focus [--away-ms N] \"<window title>\"\n");
        return 2;
    }
    const std::string title = argv[argc - 1];
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "x-focus: cannot open the display %s\n", XDisplayName(nullptr));
        return 2;
    }
    const Window target = x_window::find_window(display, title);
    if (target == 0) {
        std::fprintf(stderr, "x-focus: no viewable window titled \"%s\"\n", title.c_str());
        XCloseDisplay(display);
        return 1;
    }

    const Window other = XCreateSimpleWindow(display, XDefaultRootWindow(display), 0, 0, 16, 16, 0, 0, 0);
    map_and_wait(display, other);
    XSetInputFocus(display, other, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    const bool went_away = focused_window(display) == other;
    pause_ms(away_ms);
    XSetInputFocus(display, target, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    const bool came_back = focused_window(display) == target;
    XDestroyWindow(display, other);
    XSync(display, False);
    XCloseDisplay(display);

    if (!went_away || !came_back) {
        std::fprintf(stderr, "x-focus: the focus did not move (%s)\n", went_away ? "back" : "away");
        return 2;
    }
    return 0;
}
