// Finding a top-level window by its title on the X display, for the test programs that act on the launcher's
// window from outside.
#pragma once

#include <string>

#include <X11/Xlib.h>

namespace x_window {

// The first viewable child of the root window with exactly this title, or 0.
inline Window find_window(Display* display, const std::string& title) {
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, XDefaultRootWindow(display), &root_return, &parent, &children, &count) == 0) {
        return 0;
    }
    Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[i], &attributes) == 0 ||
            attributes.map_state != IsViewable) {
            continue;
        }
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
            if (title == name) {
                found = children[i];
            }
            XFree(name);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

}  // namespace x_window
