#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "app/app_state.hpp"
#include "core/error.hpp"
#include "core/event_sink.hpp"
#include "core/json.hpp"

namespace vaelora {

// Settings of one process run: the content server and any extra trusted authority for it.
struct LauncherConfig {
    std::string content_base_url;
    std::optional<std::filesystem::path> extra_ca_file;
};

// What the window shell (or the headless host) does on behalf of commands.
class ShellServices {
  public:
    virtual ~ShellServices() = default;
    // Hands a URL to the system's default handler without waiting for it; the error text on refusal.
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
    // Ends the application with `code`; callable from any thread.
    virtual void request_exit(int code) = 0;
};

// Work that outlives the command that started it (download job, game watcher, exit task). Each piece runs
// on a thread of its own; the headless host waits for all of it before it exits.
class BackgroundWork {
  public:
    BackgroundWork() = default;
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // Throws std::system_error when no thread can be started; the work is then not counted.
    void spawn(std::function<void()> work);
    void wait_idle();

  private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::size_t m_running = 0;
};

struct CommandContext {
    AppState& state;
    EventSink& events;
    ShellServices& shell;
    BackgroundWork& background;
    const LauncherConfig& config;
};

// A call refused before the command ran: a plain text naming the argument and the command.
struct ArgumentError {
    std::string text;
};
using Rejection = std::variant<LauncherError, ArgumentError>;
using CommandResult = std::expected<Json, Rejection>;

// The value a rejected call hands to the page: the error object, or the argument error's text.
[[nodiscard]] Json rejection_to_json(const Rejection& rejection);

// A command's arguments, taken by key with the declared type. Keys not asked for are ignored.
class Args {
  public:
    Args(std::string_view command, const Json& object) : m_command(command), m_object(object) {}

    [[nodiscard]] std::expected<bool, ArgumentError> boolean(std::string_view key) const;
    // Missing or null mean "not given".
    [[nodiscard]] std::expected<std::optional<bool>, ArgumentError> optional_boolean(
        std::string_view key) const;
    [[nodiscard]] std::expected<std::string, ArgumentError> string(std::string_view key) const;
    // Any JSON number, narrowed to single precision.
    [[nodiscard]] std::expected<float, ArgumentError> f32(std::string_view key) const;
    // The raw value of a required key, for records the command reads itself.
    [[nodiscard]] std::expected<std::reference_wrapper<const Json>, ArgumentError> value(
        std::string_view key) const;
    // The error for `key` with a reason, in the form the page receives.
    [[nodiscard]] ArgumentError invalid(std::string_view key, std::string_view reason) const;

  private:
    [[nodiscard]] const Json* find(std::string_view key) const;

    std::string m_command;
    const Json& m_object;
};

enum class Runs { main_thread, async };

struct Command {
    std::string name;
    Runs runs = Runs::async;
    std::function<CommandResult(CommandContext&, const Args&)> run;
};

// The named commands the page calls. Main-thread commands answer before `dispatch` returns; async ones
// run on the command pool and answer from its threads. Every call is answered exactly once.
class CommandTable {
  public:
    using Reply = std::function<void(CommandResult)>;

    explicit CommandTable(CommandContext context);
    ~CommandTable();
    CommandTable(const CommandTable&) = delete;
    CommandTable& operator=(const CommandTable&) = delete;

    void add(Command command);
    void dispatch(const std::string& name, Json args, Reply reply);
    // Waits until no async command is running and all background work has ended.
    void wait_idle();

    [[nodiscard]] CommandContext& context() { return m_context; }

  private:
    struct Pool;

    CommandContext m_context;
    std::unordered_map<std::string, Command> m_commands;
    std::unique_ptr<Pool> m_pool;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::size_t m_in_flight = 0;
};

// Fills the table with every command of the launcher.
void register_all_commands(CommandTable& table);

}  // namespace vaelora
