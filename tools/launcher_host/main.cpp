// The headless command host: the launcher's back end and command table, driven by JSON lines on standard
// input, answering and reporting events as JSON lines on standard output.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "app/command_table.hpp"
#include "app/startup.hpp"
#include "platform/system.hpp"

namespace {

using vaelora::Json;

// Writes each line whole: answers and events come from many threads.
class LineWriter {
  public:
    void write(const Json& value) {
        std::string line = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        line.push_back('\n');
        std::lock_guard lock(m_mutex);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    // Ends the process once no line is half written.
    [[noreturn]] void exit_now(int code) {
        std::lock_guard lock(m_mutex);
        std::fflush(stdout);
        std::_Exit(code);
    }

  private:
    std::mutex m_mutex;
};

class HostEvents : public vaelora::EventSink {
  public:
    explicit HostEvents(LineWriter& out) : m_out(out) {}
    void emit(std::string_view event, const Json& payload) override {
        Json line = Json::object();
        line["event"] = event;
        line["payload"] = payload;
        m_out.write(line);
    }

  private:
    LineWriter& m_out;
};

class HostShell : public vaelora::ShellServices {
  public:
    explicit HostShell(LineWriter& out) : m_out(out) {}
    std::expected<void, std::string> open_url(const std::string& url) override {
        return vaelora::platform::open_url(url);
    }
    void request_exit(int code) override { m_out.exit_now(code); }

  private:
    LineWriter& m_out;
};

int usage(std::string_view problem) {
    std::cerr << "launcher-host: " << problem << "\n"
              << "usage: launcher-host [--content-url URL] [--ca-file PEM]\n";
    return 2;
}

void answer_unreadable(LineWriter& out, const Json& id, std::string text) {
    Json line = Json::object();
    line["id"] = id;
    line["error"] = std::move(text);
    out.write(line);
}

}  // namespace

int main(int argc, char** argv) {
    vaelora::LauncherConfig config = vaelora::default_config();
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if ((arg == "--content-url" || arg == "--ca-file") && i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--content-url") {
                config.content_base_url = value;
            } else {
                config.extra_ca_file = value;
            }
        } else {
            return usage("unknown or incomplete option: " + std::string(arg));
        }
    }

    auto state = vaelora::make_app_state(config);
    if (!state) {
        std::cerr << "launcher-host: cannot build the HTTP client: " << state.error().message() << "\n";
        return 1;
    }

    LineWriter out;
    HostEvents events(out);
    HostShell shell(out);
    vaelora::BackgroundWork background;
    vaelora::CommandTable table(vaelora::CommandContext{*state, events, shell, background, config});
    vaelora::register_all_commands(table);

    // Requests can be long (a download list of thousands of entries): read them in bulk, not per character.
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        Json request = Json::parse(line, nullptr, false);
        if (request.is_discarded() || !request.is_object()) {
            answer_unreadable(out, nullptr, "unreadable request: not a JSON object");
            continue;
        }
        Json id = request.contains("id") ? request["id"] : Json(nullptr);
        if (!id.is_number()) {
            answer_unreadable(out, nullptr, "unreadable request: `id` must be a number");
            continue;
        }
        auto cmd = request.find("cmd");
        if (cmd == request.end() || !cmd->is_string()) {
            answer_unreadable(out, id, "unreadable request: `cmd` must be a string");
            continue;
        }
        Json args = Json::object();
        if (auto a = request.find("args"); a != request.end() && !a->is_null()) {
            if (!a->is_object()) {
                answer_unreadable(out, id, "unreadable request: `args` must be an object");
                continue;
            }
            args = std::move(*a);
        }
        table.dispatch(cmd->get<std::string>(), std::move(args), [&out, id](vaelora::CommandResult result) {
            Json answer = Json::object();
            answer["id"] = id;
            if (result) {
                answer["ok"] = std::move(*result);
            } else {
                answer["error"] = vaelora::rejection_to_json(result.error());
            }
            out.write(answer);
        });
    }
    table.wait_idle();
    return 0;
}
