#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace vaelora::test {

// A virtual X display of the tests' own (Xvfb on a free display number), stopped when the tests end.
class VirtualDisplay {
  public:
    static VirtualDisplay& shared();
    ~VirtualDisplay();

    [[nodiscard]] const std::string& name() const { return m_name; }  // ":N"
    [[nodiscard]] std::map<std::string, std::string> env() const { return {{"DISPLAY", m_name}}; }

  private:
    VirtualDisplay();
    std::unique_ptr<ChildProcess> m_server;
    std::string m_name;
};

// One top-level window as the X server reports it (through xwininfo).
struct WindowInfo {
    std::string id;  // "0x20000e"
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The viewable window titled `title`, once there is one.
std::optional<WindowInfo> wait_for_window(const std::string& title, std::chrono::milliseconds timeout);
std::optional<WindowInfo> window_info(const std::string& id);
// The text xprop prints for the window's properties.
std::string window_properties(const std::string& id, const std::vector<std::string>& names);

// Writes a picture of the whole screen to `path` (PNG).
void take_screenshot(const std::string& path);
// The standard deviation of the picture's brightness inside the rectangle (0 for a uniform area).
double brightness_deviation(const std::string& path, const WindowInfo& area);

// Pointer, keyboard focus and window requests sent straight to the X server (XTest and client messages).
class XInput {
  public:
    XInput();
    ~XInput();
    XInput(const XInput&) = delete;
    XInput& operator=(const XInput&) = delete;

    void move_to(int x, int y);
    void press(unsigned button = 1);
    void release(unsigned button = 1);
    void click(int x, int y, unsigned button = 1);
    // Presses and releases a key (an X keysym name: "F5", "r", "Escape") with modifier keys held
    // ("Control_L", "Shift_L").
    void key(const std::string& name, const std::vector<std::string>& modifiers = {});
    // Types plain lower-case letters and digits.
    void type(const std::string& text);
    // Moves the pressed pointer from where it is by (dx, dy) in small steps.
    void glide_by(int from_x, int from_y, int dx, int dy);
    // Gives the keyboard focus to `id`, or to a window of the tests' own when `id` is empty.
    void focus(const std::string& id);
    // Asks the window to close as a window manager's close button would (WM_DELETE_WINDOW).
    void request_close(const std::string& id);
    // Announces a compositing window manager that supports client-side frames, as a compositing desktop
    // does, until this object ends (nothing is composited: programs only see the announcement).
    void announce_compositing_desktop();
    // The viewable windows at the top of the screen (menus and pop-ups among them).
    std::vector<unsigned long> viewable_top_windows();

  private:
    void* m_display;
    unsigned long m_other_window = 0;
    unsigned long m_desktop_window = 0;
};

}  // namespace vaelora::test
