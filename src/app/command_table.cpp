#include "app/command_table.hpp"

#include <exception>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace vaelora {

namespace {

// Async commands block on files and the network, so the pool is sized for several at once.
constexpr std::size_t COMMAND_POOL_THREADS = 8;

}  // namespace

void BackgroundWork::spawn(std::function<void()> work) {
    {
        std::lock_guard lock(m_mutex);
        ++m_running;
    }
    auto finished = [this] {
        std::lock_guard lock(m_mutex);
        if (--m_running == 0) {
            m_idle.notify_all();
        }
    };
    try {
        std::thread([work = std::move(work), finished] {
            try {
                work();
            } catch (...) {
                // Background work reports its own outcome through events; nothing may escape its thread.
            }
            finished();
        }).detach();
    } catch (...) {
        // No thread: the work never runs, so it must not be waited for.
        finished();
        throw;
    }
}

void BackgroundWork::wait_idle() {
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_running == 0; });
}

Json rejection_to_json(const Rejection& rejection) {
    if (const auto* error = std::get_if<LauncherError>(&rejection)) {
        return error->to_json();
    }
    return std::get<ArgumentError>(rejection).text;
}

const Json* Args::find(std::string_view key) const {
    if (!m_object.is_object()) {
        return nullptr;
    }
    auto it = m_object.find(key);
    return it == m_object.end() ? nullptr : &*it;
}

ArgumentError Args::invalid(std::string_view key, std::string_view reason) const {
    return ArgumentError{"invalid args `" + std::string(key) + "` for command `" + m_command +
                         "`: " + std::string(reason)};
}

std::expected<bool, ArgumentError> Args::boolean(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) {
        return std::unexpected(invalid(key, "missing required key " + std::string(key)));
    }
    if (!v->is_boolean()) {
        return std::unexpected(invalid(key, "invalid type: " + json_type_name(*v) + ", expected a boolean"));
    }
    return v->get<bool>();
}

std::expected<std::optional<bool>, ArgumentError> Args::optional_boolean(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) {
        return std::optional<bool>{};
    }
    if (!v->is_boolean()) {
        return std::unexpected(invalid(key, "invalid type: " + json_type_name(*v) + ", expected a boolean"));
    }
    return std::optional<bool>{v->get<bool>()};
}

std::expected<std::string, ArgumentError> Args::string(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) {
        return std::unexpected(invalid(key, "missing required key " + std::string(key)));
    }
    if (!v->is_string()) {
        return std::unexpected(invalid(key, "invalid type: " + json_type_name(*v) + ", expected a string"));
    }
    return v->get<std::string>();
}

std::expected<float, ArgumentError> Args::f32(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) {
        return std::unexpected(invalid(key, "missing required key " + std::string(key)));
    }
    if (!v->is_number()) {
        return std::unexpected(invalid(key, "invalid type: " + json_type_name(*v) + ", expected f32"));
    }
    return static_cast<float>(v->get<double>());
}

std::expected<std::reference_wrapper<const Json>, ArgumentError> Args::value(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) {
        return std::unexpected(invalid(key, "missing required key " + std::string(key)));
    }
    return std::cref(*v);
}

struct CommandTable::Pool {
    asio::thread_pool threads{COMMAND_POOL_THREADS};
};

CommandTable::CommandTable(CommandContext context) : m_context(context), m_pool(std::make_unique<Pool>()) {}

CommandTable::~CommandTable() {
    wait_idle();
    m_pool->threads.join();
}

void CommandTable::add(Command command) {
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
        std::lock_guard lock(m_mutex);
        ++m_in_flight;
    }
    asio::post(m_pool->threads, [this, &command, args = std::move(args), reply = std::move(reply)] {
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
    m_context.background.wait_idle();
}

}  // namespace vaelora
