/*
 * Checks the path between the page and the shell. A JSON request enters PageBridge::handle, which
 * runs a command, a window action or the link opener, and the answer is queued in a PageOutbox.
 * take_script() empties that queue into one script, which messages_of() turns back into JSON for
 * comparison. The fixture joins the real bridge, command table and outbox to recorders for the
 * window and the opener. Commands may run on other threads, so a test waits or polls before it
 * takes the answers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "app/startup.hpp"
#include "shell/page_bridge.hpp"

namespace vaelora::shell {
namespace {

// Symbol.for looks in a registry shared by the whole page, so the text in quotes must match the
// one under which the page registers its receiver.
constexpr std::string_view RECEIVER = "window[Symbol.for(\"vaelora.shell.receive\")](";

// The messages a delivery script hands to the page, read back from the script text.
std::vector<Json> messages_of(const std::string& script) {
    // A script is this prefix, a JSON array and ");", for example the array [{"id":1,"ok":null}].
    // These are EXPECT checks because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(script.substr(0, RECEIVER.size()), RECEIVER);
    EXPECT_EQ(script.substr(script.size() - 2), ");");
    Json batch = Json::parse(script.substr(RECEIVER.size(), script.size() - RECEIVER.size() - 2));
    return std::vector<Json>(batch.begin(), batch.end());
}

// Notes the calls in the order they arrive, so a test can check both which actions ran and their
// sequence.
class RecordingWindow : public WindowControls {
  public:
    void minimize() override { actions.push_back("minimize"); }
    void close() override { actions.push_back("close"); }
    void start_dragging() override { actions.push_back("start_dragging"); }
    std::vector<std::string> actions;
};

// Stands in for the system's opener: the tests must not start a browser.
class RecordingServices : public ShellServices {
  public:
    std::expected<void, std::string> open_url(const std::string& url) override {
        // Recorded before the refusal below, so a refused address also appears in the list.
        opened.push_back(url);
        if (url.find("refuse") != std::string::npos) {
            return std::unexpected(std::string("no handler for this address"));
        }
        return {};
    }
    // Does nothing, so that a request to exit cannot end the test program.
    void request_exit(int) override {}
    std::vector<std::string> opened;
};

class PageBridgeTest : public ::testing::Test {
  protected:
    PageBridgeTest()
        : state(*make_app_state(config)),
          outbox([this] { ++wakes; }),
          commands(CommandContext{state, outbox, services, background, config}),
          bridge(commands, window, outbox, services, "1.0.0") {
        // A missing "value" is passed on as the error that args.value() made, while a null value
        // is present and is echoed as null.
        commands.add({"echo", Runs::async, [](CommandContext&, const Args& args) -> CommandResult {
                          auto value = args.value("value");
                          if (!value) {
                              return std::unexpected(value.error());
                          }
                          return value->get();
                      }});
        // Runs on the main thread while echo is asynchronous, so the cases cover both ways of
        // running a command.
        commands.add({"fail", Runs::main_thread, [](CommandContext&, const Args&) -> CommandResult {
                          return std::unexpected(LauncherError::io("disk full"));
                      }});
    }

    // Everything delivered so far, once no command is running.
    std::vector<Json> delivered() {
        // Wait first: an asynchronous answer still on its way would otherwise be missed here and
        // turn up in the next batch.
        commands.wait_idle();
        auto script = outbox.take_script();
        return script ? messages_of(*script) : std::vector<Json>{};
    }

    // Members are built in this order and destroyed in reverse. The state is made from the config,
    // the outbox callback counts in wakes, the commands refer to everything above them, and the
    // bridge refers to the commands, window, outbox and services. Keep each one below what it
    // uses.
    LauncherConfig config = default_config();
    AppState state;
    std::atomic<int> wakes = 0;
    PageOutbox outbox;
    RecordingServices services;
    BackgroundWork background;
    CommandTable commands;
    RecordingWindow window;
    PageBridge bridge;
};

// One fixture serves all the cases, so the recorders gather their entries over the whole loop,
// while the outbox is emptied after each request.
TEST_F(PageBridgeTest, AnswersEveryRequestExactlyOnce) {
    struct Case {
        Json request;
        Json answer;  // without the id
    };
    // A command's own failure reaches the page as the error's JSON form, whereas the bridge's
    // complaints about a request are plain strings.
    const Json io_error = LauncherError::io("disk full").to_json();
    // Missing, null and empty args lead to the same complaint about the missing key, but an array
    // is refused as not being an object. Link schemes are matched without regard to case, and the
    // address is handed on as it was written.
    const std::vector<Case> cases = {
        {{{"op", "invoke"}, {"cmd", "echo"}, {"args", {{"value", {1, "two"}}}}}, {{"ok", {1, "two"}}}},
        {{{"op", "invoke"}, {"cmd", "echo"}, {"args", {{"value", nullptr}}}}, {{"ok", nullptr}}},
        {{{"op", "invoke"}, {"cmd", "echo"}, {"args", Json::object()}},
         {{"error", "invalid args `value` for command `echo`: missing required key value"}}},
        {{{"op", "invoke"}, {"cmd", "echo"}},
         {{"error", "invalid args `value` for command `echo`: missing required key value"}}},
        {{{"op", "invoke"}, {"cmd", "echo"}, {"args", nullptr}},
         {{"error", "invalid args `value` for command `echo`: missing required key value"}}},
        {{{"op", "invoke"}, {"cmd", "echo"}, {"args", {1}}},
         {{"error", "invalid args for command `echo`: expected an object"}}},
        {{{"op", "invoke"}, {"cmd", "fail"}}, {{"error", io_error}}},
        {{{"op", "invoke"}, {"cmd", "no_such_command"}}, {{"error", "command no_such_command not found"}}},
        {{{"op", "invoke"}, {"cmd", 7}}, {{"error", "invalid invoke request: `cmd` must be a string"}}},
        {{{"op", "version"}}, {{"ok", "1.0.0"}}},
        {{{"op", "minimize"}}, {{"ok", nullptr}}},
        {{{"op", "start_dragging"}}, {{"ok", nullptr}}},
        {{{"op", "close"}}, {{"ok", nullptr}}},
        {{{"op", "open_link"}, {"url", "https://example.net/wiki"}}, {{"ok", nullptr}}},
        {{{"op", "open_link"}, {"url", "MAILTO:team@example.net"}}, {{"ok", nullptr}}},
        {{{"op", "open_link"}, {"url", "tel:+4412345"}}, {{"ok", nullptr}}},
        {{{"op", "open_link"}, {"url", "http://example.net/refuse"}},
         {{"error", "no handler for this address"}}},
        {{{"op", "open_link"}, {"url", "file:///etc/passwd"}},
         {{"error", "the link opener takes only http, https, mailto and tel addresses"}}},
        {{{"op", "open_link"}, {"url", "javascript:alert(1)"}},
         {{"error", "the link opener takes only http, https, mailto and tel addresses"}}},
        {{{"op", "open_link"}},
         {{"error", "the link opener takes only http, https, mailto and tel addresses"}}},
        {{{"op", "maximize"}}, {{"error", "unknown request: maximize"}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Json request = cases[i].request;
        // Numbered from 1 and different for each case, so an answer meant for an earlier request
        // cannot pass for this one.
        request["id"] = i + 1;
        SCOPED_TRACE(request.dump());
        bridge.handle(request.dump());
        auto answers = delivered();
        ASSERT_EQ(answers.size(), 1U);
        Json expected = {{"id", i + 1}};
        // Adds the id to the expected answer: the version request becomes its id plus "ok":
        // "1.0.0". Comparing whole objects also catches extra keys.
        expected.update(cases[i].answer);
        EXPECT_EQ(answers[0], expected);
    }
    EXPECT_EQ(window.actions, (std::vector<std::string>{"minimize", "start_dragging", "close"}));
    // The file and javascript addresses and the request without a url are missing from this list:
    // they were turned down before reaching the opener.
    EXPECT_EQ(services.opened,
              (std::vector<std::string>{"https://example.net/wiki", "MAILTO:team@example.net", "tel:+4412345",
                                        "http://example.net/refuse"}));
}

// An answer needs an id that is a whole number and not negative. Text that is not a JSON object, a
// missing, negative, quoted or fractional id, and text after the object are dropped without a
// reply.
TEST_F(PageBridgeTest, DropsMessagesThatCannotBeAnswered) {
    for (const char* message :
         {"", "not json", "[1]", "{\"op\":\"version\"}", "{\"id\":-1,\"op\":\"version\"}",
          "{\"id\":\"7\",\"op\":\"version\"}", "{\"id\":1.5,\"op\":\"version\"}",
          "{\"id\":1,\"op\":\"version\"} trailing"}) {
        bridge.handle(message);
        EXPECT_TRUE(delivered().empty()) << message;
    }
    // No wake at all shows that nothing was queued, not even briefly.
    EXPECT_EQ(wakes.load(), 0);
}

TEST_F(PageBridgeTest, ManyCommandsAreAnsweredWhileOthersRun) {
    std::atomic<bool> release = false;
    // Stays busy until the test sets the flag, to show that one long command does not hold up the
    // others.
    commands.add({"wait", Runs::async, [&release](CommandContext&, const Args&) -> CommandResult {
                      while (!release.load()) {
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      }
                      return Json("waited");
                  }});
    bridge.handle(R"({"id":1,"op":"invoke","cmd":"wait"})");
    for (int id = 2; id <= 6; ++id) {
        bridge.handle(Json{{"id", id}, {"op", "invoke"}, {"cmd", "echo"}, {"args", {{"value", id}}}}.dump());
    }
    // The five echoes answer although the first command is still running.
    std::map<int, Json> answers;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls the outbox directly, because delivered() waits until no command is running and would
    // block on the first one.
    while (answers.size() < 5 && std::chrono::steady_clock::now() < deadline) {
        if (auto script = outbox.take_script()) {
            for (const auto& m : messages_of(*script)) {
                // Stored by id, since the echoes may finish in any order and be spread over
                // several batches.
                answers[m["id"].get<int>()] = m["ok"];
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(answers.size(), 5U);
    for (int id = 2; id <= 6; ++id) {
        EXPECT_EQ(answers[id], id);
    }
    // Has to come before delivered(), which waits for this command to end.
    release = true;
    auto last = delivered();
    ASSERT_EQ(last.size(), 1U);
    EXPECT_EQ(last[0], (Json{{"id", 1}, {"ok", "waited"}}));
}

// Four threads send 2000 events each while this thread takes batches, so 8000 events must arrive
// with none lost or repeated.
TEST(PageOutbox, KeepsEachSendersOrderAndWakesOncePerBatch) {
    std::atomic<int> wakes = 0;
    // The callback may run on a sender's thread, hence the atomic counter.
    PageOutbox outbox([&wakes] { ++wakes; });
    constexpr int SENDERS = 4;
    constexpr int EVENTS = 2000;
    std::vector<std::jthread> senders;
    for (int s = 0; s < SENDERS; ++s) {
        senders.emplace_back([&outbox, s] {
            for (int n = 0; n < EVENTS; ++n) {
                outbox.emit("tick", {{"sender", s}, {"n", n}});
            }
        });
    }
    // The page's side, taking batches while the senders run.
    std::vector<int> next(SENDERS, 0);
    int batches = 0;
    int received = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received < SENDERS * EVENTS && std::chrono::steady_clock::now() < deadline) {
        auto script = outbox.take_script();
        if (!script) {
            std::this_thread::yield();
            continue;
        }
        ++batches;
        for (const auto& m : messages_of(*script)) {
            ASSERT_EQ(m["event"], "tick");
            int s = m["payload"]["sender"];
            // next[s] is the number expected from sender s, starting at 0. Senders may be
            // interleaved freely, but a gap, repeat or swap within one sender fails here.
            ASSERT_EQ(m["payload"]["n"], next[s]) << "sender " << s;
            ++next[s];
            ++received;
        }
    }
    // Clearing the vector joins the threads, so that each emit and its wake are finished before
    // the totals are compared.
    senders.clear();
    EXPECT_EQ(received, SENDERS * EVENTS);
    EXPECT_FALSE(outbox.take_script());
    // A wake belongs to the first message put into an empty queue. If three events are queued
    // before a take, that is one wake and one batch of three.
    EXPECT_EQ(wakes.load(), batches);
}

TEST(PageOutbox, ScriptCarriesOutsideTextAsEscapedJson) {
    PageOutbox outbox([] {});
    // Line separators, a closing script tag, quotes and a byte that is not UTF-8.
    std::string text = "a\u2028b\u2029c</script>\"'\\ \xFF end";
    outbox.emit("download-error", {{"message", text}});
    outbox.focus_changed(false);
    auto script = outbox.take_script();
    ASSERT_TRUE(script);
    for (unsigned char c : *script) {
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << static_cast<int>(c);
    }
    auto messages = messages_of(*script);
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0]["event"], "download-error");
    // The text comes back unchanged except for the byte 0xFF, which is now U+FFFD.
    EXPECT_EQ(messages[0]["payload"]["message"], "a\u2028b\u2029c</script>\"'\\ \uFFFD end");
    // A focus change has a form of its own, without the event and payload keys, and shares the
    // batch with the event sent before it.
    EXPECT_EQ(messages[1], (Json{{"focus", false}}));
}

}  // namespace
}  // namespace vaelora::shell
