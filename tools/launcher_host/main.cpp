// The headless command host: the launcher's back end and command table, driven by JSON lines on standard
// input, answering and reporting events as JSON lines on standard output.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/command_table.hpp"
#include "app/request_framing.hpp"
#include "app/startup.hpp"
#include "core/release_signature.hpp"
#include "core/text.hpp"
#include "net/content_addresses.hpp"
#include "platform/system.hpp"

namespace {

using vaelora::Json;

// Writes each line whole, in the order the lines were handed over: answers and events come from many
// threads. Lines gather in a buffer that one thread writes out as soon as it can, so a burst of events (one
// per file checked, a million for a large release) costs one write per batch rather than one per line,
// and a single line waits no longer than the write before it.
class LineWriter {
  public:
    LineWriter() : m_thread([this](std::stop_token stop) { run(stop); }) {}
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void write(const Json& value) { write_line(vaelora::message_text(value, vaelora::TextForm::utf8)); }

    void write_line(std::string_view line) {
        std::unique_lock lock(m_mutex);
        if (line.size() >= LARGE_LINE) {
            // An answer can be hundreds of MiB: written from where it lies, after what waits before it.
            std::lock_guard out(m_output_mutex);
            std::string before;
            before.swap(m_pending);
            lock.unlock();
            m_room.notify_all();
            put(before);
            put(line);
            put("\n");
            std::fflush(stdout);
            return;
        }
        m_room.wait(lock, [&] { return m_pending.size() < MAX_PENDING; });
        // The writer waits only on an empty buffer: a line added to waiting ones needs no wake-up, and one
        // given after the lock is released finds the writer able to take it at once.
        const bool wake = m_pending.empty();
        m_pending.append(line);
        m_pending += '\n';
        lock.unlock();
        if (wake) {
            m_ready.notify_one();
        }
    }

    // Ends the process once every line handed over is written and none is half written.
    [[noreturn]] void exit_now(int code) {
        std::lock_guard lock(m_mutex);
        std::lock_guard out(m_output_mutex);
        put(m_pending);
        std::fflush(stdout);
        std::_Exit(code);
    }

  private:
    static constexpr std::size_t LARGE_LINE = 256 * 1024;
    static constexpr std::size_t MAX_PENDING = 512 * 1024;
    static constexpr std::chrono::milliseconds BATCH_INTERVAL{2};

    static void put(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

    // Until asked to stop and nothing is left: takes what has gathered and writes it. The output lock is
    // taken before the buffer's is released, so batches go out in the order they were taken. A line after
    // a quiet moment goes out at once; in a burst (an event per file of a job) batches follow each other at
    // most every BATCH_INTERVAL, so the lines in between cost neither a write nor a wake-up each.
    void run(const std::stop_token& stop) {
        std::string batch;
        auto last_write = std::chrono::steady_clock::time_point{};
        for (;;) {
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, stop, [&] { return !m_pending.empty(); });
                if (m_pending.empty()) {
                    return;
                }
            }
            const auto since = std::chrono::steady_clock::now() - last_write;
            if (since < BATCH_INTERVAL && !stop.stop_requested()) {
                std::this_thread::sleep_for(BATCH_INTERVAL - since);
            }
            std::unique_lock lock(m_mutex);
            std::lock_guard out(m_output_mutex);
            batch.swap(m_pending);
            lock.unlock();
            m_room.notify_all();
            put(batch);
            std::fflush(stdout);
            batch.clear();
            last_write = std::chrono::steady_clock::now();
        }
    }

    std::mutex m_mutex;  // m_pending; taken before m_output_mutex
    std::condition_variable_any m_ready;
    std::condition_variable m_room;
    std::string m_pending;
    std::mutex m_output_mutex;  // standard output
    std::jthread m_thread;      // last: started once the members it uses exist, stopped and joined first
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
              << "usage: launcher-host [--content-url \"URL [URL...]\"] [--ca-file PEM]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    vaelora::LauncherConfig config = vaelora::default_config();
#ifdef VAELORA_TEST_RELEASE_PUBLIC_KEYS
    // A test build of the host trusts the test suite's release keys in place of this build's.
    config.release_public_keys = vaelora::split_key_list(VAELORA_TEST_RELEASE_PUBLIC_KEYS);
#endif
    const std::vector<std::string> args = vaelora::platform::program_arguments(argc, argv);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if ((arg == "--content-url" || arg == "--ca-file") && i + 1 < args.size()) {
            const std::string& value = args[++i];
            if (arg == "--content-url") {
                auto addresses = vaelora::parse_content_addresses(value);
                if (!addresses) {
                    return usage("--content-url: " + addresses.error().message());
                }
                vaelora::use_content_addresses(config, std::move(*addresses));
            } else {
                config.extra_ca_file = vaelora::path_from_utf8(value);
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
