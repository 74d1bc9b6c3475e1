// The headless command host: the launcher's back end and command table, driven by JSON lines on standard
// input, answering and reporting events as JSON lines on standard output.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "app/command_table.hpp"
#include "app/request_framing.hpp"
#include "app/startup.hpp"
#include "platform/system.hpp"

namespace {

using vaelora::Json;

// Writes each line whole: answers and events come from many threads.
class LineWriter {
  public:
    void write(const Json& value) { write_line(vaelora::message_text(value, vaelora::TextForm::utf8)); }
    // The line's end is written after it rather than appended: an answer can be hundreds of MiB.
    void write_line(std::string_view line) {
        std::lock_guard lock(m_mutex);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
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
        m_out.write(vaelora::event_message(event, payload));
    }
    void emit_json_text(std::string_view event, std::string_view payload_json) override {
        m_out.write_line(vaelora::event_message_text(event, payload_json, vaelora::TextForm::utf8));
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

}  // namespace

int main(int argc, char** argv) {
    vaelora::LauncherConfig config = vaelora::default_config();
#ifdef VAELORA_TEST_RELEASE_PUBLIC_KEY
    // A test build of the host trusts the test suite's release key in place of this build's.
    config.release_public_key = VAELORA_TEST_RELEASE_PUBLIC_KEY;
#endif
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
        auto request = vaelora::read_request(line);
        if (!request) {
            out.write(vaelora::error_message(std::nullopt, request.error()));
            continue;
        }
        auto call = vaelora::read_command_call(request->fields);
        if (!call) {
            out.write(vaelora::error_message(request->id, call.error()));
            continue;
        }
        vaelora::dispatch_call(table, request->id, std::move(*call), vaelora::TextForm::utf8,
                               [&out](std::string answer) { out.write_line(answer); });
    }
    table.wait_idle();
    return 0;
}
