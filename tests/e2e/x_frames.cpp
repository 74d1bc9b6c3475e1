// Counts how often a window's picture changes, as the X server sees it: every drawing into the window is
// reported by the DAMAGE extension, so this counts the rendering updates that reached the screen whatever
// drew them, without asking the program for a single frame more. The rectangles of one drawing arrive
// within a few milliseconds of each other and count once.
//
//   x-frames [--seconds N] "<window title>"
//
// Watches for N seconds (default 5) and prints the changes per second with one decimal, then the mean share
// of the window that one change covers (the union of its rectangles, in percent of the window's area; 0 when
// nothing changed): a change that repaints the whole window costs far more than one of a small corner where
// the window is painted in software.
//
// Talks to the X server named by DISPLAY. Exit status 0 after the count, 1 when no viewable top-level window
// has that title, 2 when the display cannot be opened or has no DAMAGE extension, or on bad arguments.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include "x_window.hpp"

namespace {

// Reports further apart than this are separate drawings.
constexpr unsigned long SAME_DRAWING_MS = 4;

// Waits for the next event until the deadline; false when the deadline passed first.
bool next_event(Display* display, std::chrono::steady_clock::time_point deadline, XEvent& event) {
    while (XPending(display) == 0) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return false;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        pollfd connection{.fd = XConnectionNumber(display), .events = POLLIN, .revents = 0};
        poll(&connection, 1, static_cast<int>(ms) + 1);
    }
    XNextEvent(display, &event);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    if (argc == 4 && std::string_view(argv[1]) == "--seconds") {
        const std::string_view text = argv[2];
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (error != std::errc{} || end != text.data() + text.size() || seconds <= 0 || seconds > 3600) {
            argc = 0;
        }
    } else if (argc != 2) {
        argc = 0;
    }
    if (argc == 0) {
        std::fprintf(stderr, "usage: x-frames [--seconds N] \"<window title>\"\n");
        return 2;
    }
    const std::string title = argv[argc - 1];
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "x-frames: cannot open the display %s\n", XDisplayName(nullptr));
        return 2;
    }
    int damage_event = 0;
    int damage_error = 0;
    if (XDamageQueryExtension(display, &damage_event, &damage_error) == 0) {
        std::fprintf(stderr, "x-frames: the display has no DAMAGE extension\n");
        XCloseDisplay(display);
        return 2;
    }
    const Window target = x_window::find_window(display, title);
    if (target == 0) {
        std::fprintf(stderr, "x-frames: no viewable window titled \"%s\"\n", title.c_str());
        XCloseDisplay(display);
        return 1;
    }

    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, target, &attributes) == 0 || attributes.width <= 0 ||
        attributes.height <= 0) {
        std::fprintf(stderr, "x-frames: cannot read the size of \"%s\"\n", title.c_str());
        XCloseDisplay(display);
        return 1;
    }
    const long width = attributes.width;
    const long height = attributes.height;

    const Damage damage = XDamageCreate(display, target, XDamageReportRawRectangles);
    XSync(display, False);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    long drawings = 0;
    bool any = false;
    unsigned long last = 0;
    // The pixels the current drawing has covered so far: its rectangles overlap, so their areas do not add
    // up.
    std::vector<bool> covered(static_cast<std::size_t>(width * height), false);
    long long covered_total = 0;
    XEvent event{};
    while (next_event(display, deadline, event)) {
        if (event.type != damage_event + XDamageNotify) {
            continue;
        }
        const auto& report = reinterpret_cast<const XDamageNotifyEvent&>(event);
        if (!any || report.timestamp - last > SAME_DRAWING_MS) {
            ++drawings;
            covered.assign(covered.size(), false);
        }
        any = true;
        last = report.timestamp;
        const long left = std::max<long>(0, report.area.x);
        const long top = std::max<long>(0, report.area.y);
        const long right = std::min<long>(width, static_cast<long>(report.area.x) + report.area.width);
        const long bottom = std::min<long>(height, static_cast<long>(report.area.y) + report.area.height);
        for (long y = top; y < bottom; ++y) {
            for (long x = left; x < right; ++x) {
                const auto pixel = static_cast<std::size_t>(y * width + x);
                if (!covered[pixel]) {
                    covered[pixel] = true;
                    ++covered_total;
                }
            }
        }
    }
    XDamageDestroy(display, damage);
    XCloseDisplay(display);
    const double share = drawings == 0
                             ? 0.0
                             : 100.0 * static_cast<double>(covered_total) /
                                   (static_cast<double>(drawings) * static_cast<double>(width * height));
    std::printf("%.1f %.0f\n", static_cast<double>(drawings) / seconds, share);
    return 0;
}
