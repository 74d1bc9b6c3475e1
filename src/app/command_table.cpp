/*
 * Looks commands up by name and runs them on the caller's thread or on a pool, passing the outcome
 * to the reply. A count of pool calls, guarded by the mutex, lets wait_idle block until they end.
 * Commands must be added before calls begin, because the map is read without a lock and pool tasks
 * keep references into it.
 */
#include "app/command_table.hpp"

#include <exception>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace vaelora {

namespace {

// Async commands block on files and the network, so the pool is sized for several at once.
constexpr std::size_t COMMAND_POOL_THREADS = 8;

}  // namespace

struct CommandTable::Pool {
    asio::thread_pool threads{COMMAND_POOL_THREADS};
};

CommandTable::CommandTable(CommandContext context) : m_context(context), m_pool(std::make_unique<Pool>()) {}

CommandTable::~CommandTable() {
    // Joining the pool alone would not cover background work that commands have started.
    wait_idle();
    m_pool->threads.join();
}

void CommandTable::add(Command command) {
    // Copied first, because the command is moved from in the next call.
    auto name = command.name;
    m_commands.insert_or_assign(std::move(name), std::move(command));
}

namespace {

CommandResult run_guarded(const Command& command, CommandContext& context, const Json& args) {
    try {
        return command.run(context, Args(command.name, args));
    } catch (const std::exception& ex) {
        return std::unexpected(LauncherError::other(std::string("command failed: ") + ex.what()));
    } catch (...) {
        return std::unexpected(LauncherError::other("command failed"));
    }
}

}  // namespace

void CommandTable::dispatch(const std::string& name, Json args, Reply reply) {
    auto it = m_commands.find(name);
    if (it == m_commands.end()) {
        reply(std::unexpected(ArgumentError{"command " + name + " not found"}));
        return;
    }
    const Command& command = it->second;
    if (command.runs == Runs::main_thread) {
        reply(run_guarded(command, m_context, args));
        return;
    }
    {
        // Counted before posting, so wait_idle cannot see zero while a posted call has yet to
        // start.
        std::lock_guard lock(m_mutex);
        ++m_in_flight;
    }
    asio::post(m_pool->threads, [this, &command, args = std::move(args), reply = std::move(reply)] {
        // The reply comes before the count drops, so an idle table has also finished its replies.
        reply(run_guarded(command, m_context, args));
        std::lock_guard lock(m_mutex);
        if (--m_in_flight == 0) {
            m_idle.notify_all();
        }
    });
}

void CommandTable::wait_idle() {
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return m_in_flight == 0; });
    }
    // Waited for second, since a pool command may start background work until it ends.
    m_context.background.wait_idle();
}

}  // namespace vaelora
