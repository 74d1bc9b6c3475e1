#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "app/args.hpp"
#include "app/command_context.hpp"
#include "app/command_result.hpp"
#include "core/json.hpp"

namespace vaelora {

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
