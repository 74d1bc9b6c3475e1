/*
 * Calls the registered commands by name with JSON arguments and compares their answers, the
 * settings file on disk and the live download limit with what is expected. The fixture redirects
 * the per-user folders through environment variables before it builds the configuration, the state
 * and the command table on top of them. Links go to a recording shell instead of the system, and a
 * test can make that shell refuse. Each test gets a fresh fixture and so starts without a settings
 * file.
 */
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "core/build_config.hpp"
#include "support/env_override.hpp"
#include "support/paths.hpp"
#include "support/recording_sink.hpp"

namespace vaelora {
namespace {

class RecordingShell : public ShellServices {
  public:
    std::expected<void, std::string> open_url(const std::string& url) override {
        // Noted before the refusal is looked at, so a refused link counts as handed over too.
        opened.push_back(url);
        if (refusal) {
            return std::unexpected(*refusal);
        }
        return {};
    }
    // Does nothing, so a command asking for an exit cannot end the test process.
    void request_exit(int) override {}

    std::vector<std::string> opened;
    // While set, each open_url fails with this text.
    std::optional<std::string> refusal;
};

// The real command table with its per-user folder in a temporary folder.
class Commands : public testing::Test {
  protected:
    // Members are built in the order of their declaration, and the initialisers rely on it: dir
    // must exist before its path goes into m_env, m_env must be in force before resolve_folders()
    // runs, and the table takes references to objects that must be ready. Destruction runs
    // backwards, so the table goes first and the folder last.
    Commands()
        : m_env({{"XDG_DATA_HOME", (dir.path() / "data").string()},
                 {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                 {"VAELORA_INSTALL_DIR", (dir.path() / "install").string()},
                 {"LANGUAGE", std::nullopt},
                 {"LC_ALL", std::nullopt},
                 {"LC_MESSAGES", std::nullopt},
                 {"LANG", "de_AT.UTF-8"}}),
          m_config{"https://content.example.test/root", std::nullopt, {}, {}, resolve_folders()},
          m_state(std::move(*make_app_state(m_config))),
          m_table(CommandContext{m_state, m_events, shell, m_background, m_config}) {
        register_all_commands(m_table);
    }

    // The answer as the page receives it: {"ok": result} or {"error": rejection}.
    Json call(const std::string& name, const Json& args = Json::object()) {
        // The callback may run after dispatch has returned, so get() blocks until the answer is
        // there. That also keeps the promise alive for as long as the callback can need it. A
        // command that never answers would hang the test here.
        std::promise<CommandResult> answer;
        m_table.dispatch(name, args,
                         [&answer](CommandResult result) { answer.set_value(std::move(result)); });
        CommandResult result = answer.get_future().get();
        if (result) {
            return Json{{"ok", value_to_json(*result)}};
        }
        return Json{{"error", rejection_to_json(result.error())}};
    }

    [[nodiscard]] std::filesystem::path settings_file() const {
        // The first "data" is the XDG_DATA_HOME set by the fixture; the second lies inside the
        // launcher's own folder.
        return dir.path() / "data" / "vaelora" / "Launcher" / "data" / "settings.json";
    }

    // Read from the state and not through a command, so a test can tell a limit that is applied
    // from one that is only stored.
    [[nodiscard]] const RateLimit& live_limit() const { return m_state.settings->live_limit(); }

    test::TempDir dir;
    RecordingShell shell;

  private:
    test::EnvOverride m_env;
    LauncherConfig m_config;
    AppState m_state;
    test::RecordingSink m_events;
    BackgroundWork m_background;
    CommandTable m_table;
};

TEST_F(Commands, ArgumentErrorsAreTextsNamingArgumentAndCommand) {
    struct Case {
        const char* name;
        Json args;
        const char* text;
    };
    // The rows cover missing keys, wrong types and values out of range. For the limit, null is a
    // valid value but a missing key is an error. A text or 1.5 is an invalid type, while 0 and -1
    // have the right type and are refused as values. The last row is a name that the table does
    // not know.
    const Case cases[] = {
        {"set_locale", Json::object(),
         "invalid args `locale` for command `set_locale`: missing required key locale"},
        {"set_theme",
         {{"theme", nullptr}},
         "invalid args `theme` for command `set_theme`: invalid type: null, expected a string"},
        {"set_sound",
         {{"enabled", true}},
         "invalid args `volume` for command `set_sound`: missing required key volume"},
        {"set_sound",
         {{"enabled", 1}, {"volume", 0.5}},
         "invalid args `enabled` for command `set_sound`: invalid type: an integer, expected a boolean"},
        {"set_sound",
         {{"enabled", true}, {"volume", "1"}},
         "invalid args `volume` for command `set_sound`: invalid type: a string, expected f32"},
        {"open_url",
         {{"url", Json::array({"https://a.test"})}},
         "invalid args `url` for command `open_url`: invalid type: an array, expected a string"},
        {"set_download_limit", Json::object(),
         "invalid args `limit` for command `set_download_limit`: missing required key limit"},
        {"set_download_limit",
         {{"limit", "2000000"}},
         "invalid args `limit` for command `set_download_limit`: invalid type: a string, expected a positive "
         "integer or null"},
        {"set_download_limit",
         {{"limit", 1.5}},
         "invalid args `limit` for command `set_download_limit`: invalid type: a floating-point number, "
         "expected "
         "a positive integer or null"},
        {"set_download_limit",
         {{"limit", 0}},
         "invalid args `limit` for command `set_download_limit`: invalid value: integer 0, expected a "
         "positive "
         "integer or null"},
        {"set_download_limit",
         {{"limit", -1}},
         "invalid args `limit` for command `set_download_limit`: invalid value: integer -1, expected a "
         "positive "
         "integer or null"},
        {"get_setting", Json::object(), "command get_setting not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These rejections are plain texts; a command that ran and failed answers with an object
        // holding code, message and data instead.
        EXPECT_EQ(call(c.name, c.args), (Json{{"error", c.text}}));
    }
    // Refused before running: nothing was written.
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    EXPECT_TRUE(shell.opened.empty());
}

TEST_F(Commands, SettingsGettersDefaultAndSettersChangeOnlyTheirMembers) {
    // With no file yet, locale and theme read as null, while sound has real defaults.
    EXPECT_EQ(call("get_locale"), (Json{{"ok", nullptr}}));
    EXPECT_EQ(call("get_theme"), (Json{{"ok", nullptr}}));
    EXPECT_EQ(call("get_sound"), (Json{{"ok", {{"enabled", true}, {"volume", 0.5}}}}));

    // A getter clamps what it reads but never rewrites the file.
    const std::string odd = R"({"sound_volume": 2, "window": 1})";
    // write() takes a path relative to the temporary folder. The text has a volume above the range
    // and a member these commands do not use, so any rewrite would show.
    dir.write(settings_file().lexically_relative(dir.path()), odd);
    EXPECT_EQ(call("get_sound"), (Json{{"ok", {{"enabled", true}, {"volume", 1.0}}}}));
    EXPECT_EQ(test::read_file(settings_file()), odd);

    struct Case {
        Json volume;
        const char* stored;
        Json read_back;
    };
    // Volumes are clamped to 0..1 before they are stored: -0.2 becomes 0.0 and 1.7 becomes 1.0.
    // The integer 1 is stored as 1.0. The value 0.7 has no exact 32-bit form and would show as
    // 0.699999988 if it were widened carelessly; the file must still say 0.7.
    const Case cases[] = {{1, "1.0", 1.0}, {-0.2, "0.0", 0.0}, {1.7, "1.0", 1.0}, {0.7, "0.7", 0.7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.volume.dump());
        EXPECT_EQ(call("set_sound", {{"enabled", false}, {"volume", c.volume}}), (Json{{"ok", nullptr}}));
        // The first round replaces the odd text from above: "window" is gone, and the members
        // never set are written as null.
        EXPECT_EQ(test::read_file(settings_file()),
                  std::string("{\n  \"locale\": null,\n  \"theme\": null,\n"
                              "  \"sound_enabled\": false,\n  \"sound_volume\": ") +
                      c.stored + "\n}");
        // Compared as text, so that 1 and 1.0 count as different.
        EXPECT_EQ(call("get_sound").dump(),
                  (Json{{"ok", {{"enabled", false}, {"volume", c.read_back}}}}).dump());
    }

    EXPECT_EQ(call("set_theme", {{"theme", "forest"}}), (Json{{"ok", nullptr}}));
    EXPECT_EQ(call("set_locale", {{"locale", "fr"}}), (Json{{"ok", nullptr}}));
    EXPECT_EQ(call("get_locale"), (Json{{"ok", "fr"}}));
    EXPECT_EQ(call("get_theme"), (Json{{"ok", "forest"}}));
    // Sound off and 0.7 are left from the last round of the loop; setting theme and locale must
    // not touch them.
    EXPECT_EQ(test::read_file(settings_file()),
              "{\n  \"locale\": \"fr\",\n  \"theme\": \"forest\",\n  \"sound_enabled\": false,\n"
              "  \"sound_volume\": 0.7\n}");
}

TEST_F(Commands, TheDownloadLimitIsStoredOnlyWhileSetAndReachesTheLiveLimit) {
    EXPECT_EQ(call("get_download_limit"), (Json{{"ok", nullptr}}));
    // Creates the file, so that there is a text without a limit to compare with later.
    ASSERT_EQ(call("set_locale", {{"locale", "fr"}}), (Json{{"ok", nullptr}}));
    const std::string without_limit = test::read_file(settings_file());

    EXPECT_EQ(call("set_download_limit", {{"limit", 2000000}}), (Json{{"ok", 2000000}}));
    EXPECT_EQ(call("get_download_limit"), (Json{{"ok", 2000000}}));
    EXPECT_EQ(live_limit().limit(), 2000000U);
    // Members that are not set appear as null, but download_limit is there only while it has a
    // value.
    EXPECT_EQ(test::read_file(settings_file()),
              "{\n  \"locale\": \"fr\",\n  \"theme\": null,\n  \"sound_enabled\": null,\n"
              "  \"sound_volume\": null,\n  \"download_limit\": 2000000\n}");

    // No limit again: the file is again exactly what it was before one was set.
    EXPECT_EQ(call("set_download_limit", {{"limit", nullptr}}), (Json{{"ok", nullptr}}));
    EXPECT_EQ(call("get_download_limit"), (Json{{"ok", nullptr}}));
    EXPECT_EQ(live_limit().limit(), std::nullopt);
    EXPECT_EQ(test::read_file(settings_file()), without_limit);

    // The other setters keep it.
    ASSERT_EQ(call("set_download_limit", {{"limit", 1}}), (Json{{"ok", 1}}));
    // Saving the sound writes the whole file again, so it has to carry the limit along. The limit
    // 1 is the lowest one accepted.
    ASSERT_EQ(call("set_sound", {{"enabled", true}, {"volume", 0.5}}), (Json{{"ok", nullptr}}));
    EXPECT_EQ(call("get_download_limit"), (Json{{"ok", 1}}));
}

TEST_F(Commands, ASetterThatCannotSaveRejectsWithIo) {
    // A file where the per-user folder tree must go.
    dir.write("data/vaelora", "not a folder");
    for (const auto& [name, args] : {std::pair{"set_theme", Json{{"theme", "dark"}}},
                                     std::pair{"set_download_limit", Json{{"limit", 1000000}}}}) {
        SCOPED_TRACE(name);
        Json answer = call(name, args);
        ASSERT_TRUE(answer.contains("error")) << answer.dump();
        EXPECT_EQ(answer["error"]["code"], "IO");
        EXPECT_EQ(answer["error"]["data"], nullptr);
    }
    // Reading still works after the failed save and gives the defaults.
    EXPECT_EQ(call("get_theme"), (Json{{"ok", nullptr}}));
    // A limit that could not be stored is not applied either.
    EXPECT_EQ(call("get_download_limit"), (Json{{"ok", nullptr}}));
    EXPECT_EQ(live_limit().limit(), std::nullopt);
}

TEST_F(Commands, ResetLocalStateDeletesTheStateFile) {
    // With no state file there is nothing to delete, and that counts as success.
    EXPECT_EQ(call("reset_local_state"), (Json{{"ok", nullptr}}));
    const auto state = dir.write("data/vaelora/Launcher/data/state.json", R"({"version": "1"})");
    EXPECT_EQ(call("reset_local_state"), (Json{{"ok", nullptr}}));
    EXPECT_FALSE(std::filesystem::exists(state));
}

TEST_F(Commands, OpenUrlHandsOverOnlyWebMailAndPhoneLinks) {
    struct Case {
        const char* url;
        bool opened;
    };
    // The scheme is matched without regard to case, so "HTTP" and "Tel" pass. A missing colon, a
    // leading space or an empty text leaves no permitted scheme at the start, and the link is
    // refused.
    const Case cases[] = {
        {"https://community.example.test/forum", true},
        {"HTTP://example.test", true},
        {"mailto:support@example.test", true},
        {"Tel:+431234", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"vaelora-game://launch", false},
        {"https//missing-colon.test", false},
        {" https://leading-space.test", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The shell keeps adding to its list, so each row starts with an empty one.
        shell.opened.clear();
        Json answer = call("open_url", {{"url", c.url}});
        if (c.opened) {
            EXPECT_EQ(answer, (Json{{"ok", nullptr}}));
            EXPECT_EQ(shell.opened, std::vector<std::string>{c.url});
        } else {
            EXPECT_EQ(answer["error"]["code"], "OTHER");
            EXPECT_TRUE(shell.opened.empty());
        }
    }
    // The link itself is fine here, but the shell refuses it: its text must reach the page
    // unchanged, under the same code OTHER.
    shell.refusal = "cannot start xdg-open: No such file or directory";
    EXPECT_EQ(call("open_url", {{"url", "https://example.test"}}),
              (Json{{"error",
                     {{"code", "OTHER"},
                      {"message", "cannot start xdg-open: No such file or directory"},
                      {"data", nullptr}}}}));
}

TEST_F(Commands, ErrorReportNamesBuildSystemLocaleAndContentServer) {
    // The fixture leaves LANGUAGE, LC_ALL and LC_MESSAGES without a value because they take
    // precedence over LANG. From de_AT.UTF-8 the encoding is dropped and the underscore becomes a
    // hyphen.
    EXPECT_EQ(call("get_os_locale"), (Json{{"ok", "de-AT"}}));
    EXPECT_EQ(call("get_error_report"),
              (Json{{"ok", "Launcher v" + std::string(LAUNCHER_VERSION) + " | " + std::string(OS_NAME) + "-" +
                               std::string(ARCH_NAME) +
                               " | locale=de-AT | base_url=https://content.example.test/root"}}));
    // The version is fixed here as a literal, so raising it means changing this line as well.
    EXPECT_EQ(LAUNCHER_VERSION, "1.0.0");
}

}  // namespace
}  // namespace vaelora
