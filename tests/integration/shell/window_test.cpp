// The shell in a real WebKitGTK window on a virtual display: a test page exercising the bridge, the window
// as the X server sees it, pointer drags on the title bar, focus changes, and the launcher with its own page.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "support/child_process.hpp"
#include "support/paths.hpp"
#include "x_display.hpp"

namespace vaelora::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* TITLE = "Vaelora Launcher";

std::filesystem::path screenshot_dir() {
    auto dir = bin_dir().parent_path() / "screenshots";
    std::filesystem::create_directories(dir);
    return dir;
}

// A shell process with its own home and data folders on the tests' display.
class WindowProcess {
  public:
    explicit WindowProcess(const std::filesystem::path& program) {
        auto env = VirtualDisplay::shared().env();
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                 "XDG_RUNTIME_DIR", "VAELORA_INSTALL_DIR"}) {
            auto dir = m_home.path() / name;
            std::filesystem::create_directories(dir);
            std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
            env[name] = dir.string();
        }
        m_child = std::make_unique<ChildProcess>(ChildProcess::Options{
            .program = program, .args = {}, .env = {env.begin(), env.end()}, .collect_errors = true});
    }

    ChildProcess& child() { return *m_child; }

    // The next JSON line the page sent out through `note` or `report`.
    Json next_message(std::chrono::milliseconds timeout = 120s) {
        auto line = m_child->read_line(timeout);
        if (!line) {
            ADD_FAILURE() << "no message from the page; its standard error:\n" << m_child->error_output();
            return nullptr;
        }
        return Json::parse(*line);
    }

    Json wait_for(const std::string& kind, std::chrono::milliseconds timeout = 120s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            Json message = next_message(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (message.is_null()) {
                break;
            }
            if (message.contains(kind)) {
                return message[kind];
            }
            m_notes.push_back(message);
        }
        ADD_FAILURE() << "no " << kind << " from the page";
        return nullptr;
    }

    [[nodiscard]] const std::vector<Json>& notes() const { return m_notes; }

  private:
    TempDir m_home;
    std::unique_ptr<ChildProcess> m_child;
    std::vector<Json> m_notes;
};

// The window properties that make it a fixed-size frameless window with its icon and class.
void expect_launcher_window(const WindowInfo& window) {
    EXPECT_EQ(window.width, 720);
    EXPECT_EQ(window.height, 450);
    // Centred on the 1280 x 800 screen.
    EXPECT_EQ(window.x, (1280 - 720) / 2);
    EXPECT_EQ(window.y, (800 - 450) / 2);
    std::string props = window_properties(window.id, {"WM_NAME", "_NET_WM_NAME", "WM_CLASS", "WM_WINDOW_ROLE",
                                                      "WM_NORMAL_HINTS", "_MOTIF_WM_HINTS", "_NET_WM_ICON"});
    EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Vaelora Launcher\""), std::string::npos) << props;
    EXPECT_NE(props.find("WM_CLASS(STRING) = \"vaelora-launcher\", \"vaelora-launcher\""), std::string::npos)
        << props;
    EXPECT_NE(props.find("WM_WINDOW_ROLE(STRING) = \"main\""), std::string::npos) << props;
    // Not resizable: the smallest and largest sizes are the window's own.
    EXPECT_NE(props.find("minimum size: 720 by 450"), std::string::npos) << props;
    EXPECT_NE(props.find("maximum size: 720 by 450"), std::string::npos) << props;
    // Motif hints: functions and decorations given; move, minimise and close only; no decorations.
    EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x2c, 0x0"), std::string::npos) << props;
    EXPECT_NE(props.find("Icon (32 x 32)"), std::string::npos) << props;
}

class ShellWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!VAELORA_WINDOW_BUILT) {
            GTEST_SKIP() << "built without the window";
        }
    }
};

TEST_F(ShellWindow, TestPageReachesTheShellOnlyThroughTheBridge) {
    WindowProcess app(test_program("shell-test-app"));
    Json report = app.wait_for("report");
    ASSERT_FALSE(report.is_null());
    ASSERT_FALSE(report.contains("failed")) << report["failed"];

    EXPECT_EQ(report["bridgeAtStart"], "object");
    EXPECT_EQ(report["shape"], Json::parse(R"({"top":["invoke","listen","window","app"],
        "window":["minimize","close","startDragging","onFocusChanged"],"app":["getVersion"],"frozen":true})"));
    EXPECT_EQ(report["version"], "1.0.0");

    // Every call got its own answer; the slowest, started first, finished last.
    EXPECT_EQ(report["echoes"], Json::parse("[0,1,2,3,4]"));
    EXPECT_EQ(report["finished"].back(), 0) << report["finished"];
    EXPECT_NE(report["finished"], report["echoes"]);

    const Json& rejections = report["rejections"];
    EXPECT_EQ(rejections["unknown"], Json::parse(R"({"error":"command no_such_command not found"})"));
    EXPECT_EQ(rejections["launcherError"]["error"]["code"], "HASH_MISMATCH");
    EXPECT_EQ(rejections["launcherError"]["error"]["data"],
              Json::parse(R"({"path":"a/b.pak","expected":"AA","got":"bb"})"));
    EXPECT_EQ(rejections["missingArgument"]["error"],
              "invalid args `flag` for command `needs_flag`: missing required key flag");
    EXPECT_EQ(rejections["wrongType"]["error"],
              "invalid args `flag` for command `needs_flag`: invalid type: a string, expected a boolean");
    EXPECT_EQ(rejections["notAnObject"]["error"],
              "invalid args for command `needs_flag`: expected an object");
    EXPECT_EQ(report["flag"], true);
    EXPECT_EQ(report["launcherCommand"], Json::parse(R"({"ok":false})"));

    // 3 x 300 events from three threads, each thread's in its order; none after unsubscribing.
    EXPECT_EQ(report["unlistenIsFunction"], true);
    EXPECT_EQ(report["events"], Json::parse(R"({"received":900,"inOrder":true,"perSender":[300,300,300]})"));
    EXPECT_EQ(report["afterUnsubscribe"], 900);

    // Only new-window (or Ctrl) links of the four schemes reached the opener; the page stayed.
    EXPECT_EQ(report["opened"], Json::parse(R"(["https://example.invalid/new-window",
        "https://example.invalid/with-ctrl","mailto:team@example.invalid"])"));
    EXPECT_EQ(report["location"], "vaelora://app/");
    EXPECT_EQ(report["popup"], nullptr);
    // The page's policy refuses what comes from elsewhere and keeps the page's own files.
    EXPECT_EQ(report["remoteFetch"], "refused");
    EXPECT_EQ(report["remoteScript"], "refused");
    EXPECT_EQ(report["ownFetch"], 200);
    EXPECT_EQ(report["violations"], Json::parse(R"(["connect-src","script-src-elem"])"));
    EXPECT_EQ(report["window"],
              Json::parse(R"({"startDragging":{"ok":"undefined"},"focusSubscription":"function"})"));

    auto window = wait_for_window(TITLE, 30s);
    ASSERT_TRUE(window);
    expect_launcher_window(*window);
    take_screenshot((screenshot_dir() / "shell-test-page.png").string());

    XInput input;
    // Focus leaves the window and comes back; the page hears both.
    input.focus("");
    EXPECT_EQ(app.wait_for("note"), Json::parse(R"({"focus":false})"));
    input.focus(window->id);
    EXPECT_EQ(app.wait_for("note"), Json::parse(R"({"focus":true})"));

    // Pressing the title text (a child of the drag region) and moving does not move the window.
    int title_x = window->x + 40;
    int bar_y = window->y + 20;
    input.move_to(title_x, bar_y);
    input.press();
    std::this_thread::sleep_for(500ms);
    input.glide_by(title_x, bar_y, 60, 40);
    input.release();
    std::this_thread::sleep_for(500ms);
    auto after_title = window_info(window->id);
    ASSERT_TRUE(after_title);
    EXPECT_EQ(after_title->x, window->x);
    EXPECT_EQ(after_title->y, window->y);

    // Pressing the bar's empty part and moving moves the window with the pointer.
    int bar_x = window->x + 400;
    input.move_to(bar_x, bar_y);
    input.press();
    std::this_thread::sleep_for(500ms);
    input.glide_by(bar_x, bar_y, 60, 40);
    input.release();
    std::this_thread::sleep_for(500ms);
    auto moved = window_info(window->id);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->x, window->x + 60);
    EXPECT_EQ(moved->y, window->y + 40);

    // A double press on the bar changes nothing: same place, same size.
    input.move_to(moved->x + 400, moved->y + 20);
    for (int i = 0; i < 2; ++i) {
        input.press();
        input.release();
    }
    std::this_thread::sleep_for(1s);
    auto after_double = window_info(window->id);
    ASSERT_TRUE(after_double);
    EXPECT_EQ(after_double->x, moved->x);
    EXPECT_EQ(after_double->y, moved->y);
    EXPECT_EQ(after_double->width, 720);
    EXPECT_EQ(after_double->height, 450);

    // An event asks the page to close its window: the loop ends with 0.
    app.child().write_line("close");
    EXPECT_EQ(app.child().wait_exit(60s), 0) << app.child().error_output();
}

TEST_F(ShellWindow, NoMenuOrBrowserKeyDisturbsThePageWhileTextFieldsKeepCopyAndPaste) {
    WindowProcess app(test_program("shell-test-app"));
    Json report = app.wait_for("report");
    ASSERT_FALSE(report.is_null());
    auto window = wait_for_window(TITLE, 30s);
    ASSERT_TRUE(window);
    XInput input;
    input.focus(window->id);

    // A right click opens no menu: no new window appears on the screen.
    const auto before = input.viewable_top_windows();
    input.click(window->x + 400, window->y + 200, 3);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(input.viewable_top_windows(), before);
    input.key("Escape");

    // The editing keys still work in text fields: type, select all, copy, paste into the other field.
    input.click(window->x + 100, window->y + 312);
    input.type("copied1");
    input.key("a", {"Control_L"});
    input.key("c", {"Control_L"});
    input.click(window->x + 100, window->y + 362);
    input.key("v", {"Control_L"});

    // Reload, print and find keys leave the page as it was.
    input.key("F5");
    input.key("r", {"Control_L"});
    input.key("r", {"Control_L", "Shift_L"});
    input.key("p", {"Control_L"});
    input.key("f", {"Control_L"});
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(input.viewable_top_windows(), before);
    app.child().write_line("ping");
    Json ping;
    while (!ping.is_object() || !ping.contains("ping")) {
        ping = app.wait_for("note", 30s);
        ASSERT_FALSE(ping.is_null());
    }
    EXPECT_EQ(ping["ping"],
              (Json{{"loadStamp", report["loadStamp"]}, {"status", "reported"}, {"pasted", "copied1"}}));

    app.child().write_line("close");
    EXPECT_EQ(app.child().wait_exit(60s), 0) << app.child().error_output();
}

TEST_F(ShellWindow, WindowKeepsTheDesktopShadowWhereTheDesktopComposites) {
    XInput input;
    input.announce_compositing_desktop();
    WindowProcess app(test_program("shell-test-app"));
    auto window = wait_for_window(TITLE, 120s);
    ASSERT_TRUE(window) << app.child().error_output();

    // The toolkit draws the shadow in a transparent margin around the page: a window with an alpha channel
    // whose frame extents (left, right, top, bottom) leave exactly the page's 720 x 450.
    std::string depth = run_tool("/usr/bin/xwininfo", {"-id", window->id}, VirtualDisplay::shared().env());
    EXPECT_NE(depth.find("Depth: 32"), std::string::npos) << depth;
    std::string props = window_properties(window->id, {"_GTK_FRAME_EXTENTS", "_MOTIF_WM_HINTS"});
    std::smatch extents;
    ASSERT_TRUE(std::regex_search(
        props, extents, std::regex(R"(_GTK_FRAME_EXTENTS\(CARDINAL\) = (\d+), (\d+), (\d+), (\d+))")))
        << props;
    EXPECT_GT(std::stoi(extents[1]), 0);
    EXPECT_EQ(window->width - std::stoi(extents[1]) - std::stoi(extents[2]), 720);
    EXPECT_EQ(window->height - std::stoi(extents[3]) - std::stoi(extents[4]), 450);
    // Still frameless for the window manager.
    EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x2c, 0x0"), std::string::npos) << props;

    app.child().write_line("exit 0");
    EXPECT_EQ(app.child().wait_exit(60s), 0) << app.child().error_output();
}

TEST_F(ShellWindow, ExitRequestFromAnotherThreadEndsTheLoopWithItsCode) {
    WindowProcess app(test_program("shell-test-app"));
    ASSERT_TRUE(wait_for_window(TITLE, 120s)) << app.child().error_output();
    app.child().write_line("exit 7");
    EXPECT_EQ(app.child().wait_exit(60s), 7) << app.child().error_output();
}

TEST_F(ShellWindow, LauncherShowsItsPageAndClosesWithZero) {
    WindowProcess launcher(bin_dir() / "vaelora-launcher");
    auto window = wait_for_window(TITLE, 120s);
    ASSERT_TRUE(window) << launcher.child().error_output();
    expect_launcher_window(*window);

    // The page has drawn once the window's area is no longer one flat colour.
    auto shot = (screenshot_dir() / "vaelora-launcher.png").string();
    double deviation = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         deviation < 0.05 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(1s);
        take_screenshot(shot);
        deviation = brightness_deviation(shot, *window);
    }
    EXPECT_GE(deviation, 0.05) << "the page did not draw: " << shot;

    XInput input;
    input.request_close(window->id);
    EXPECT_EQ(launcher.child().wait_exit(60s), 0);
    // The launcher prints nothing while it runs.
    EXPECT_FALSE(launcher.child().read_line(1s));
}

}  // namespace
}  // namespace vaelora::test
