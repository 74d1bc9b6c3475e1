// Stands in for the game in tests. The launcher passes no arguments, so the behaviour comes from a file
// next to the program, "<program>.conf", or else from VAELORA_FAKE_GAME; both hold "key=value" items,
// one per line or separated by ";":
//   cwd_file=PATH   write the working folder to PATH first
//   fds_file=PATH   write the open file descriptors, one per line, to PATH
//   wait_for=PATH   then wait until PATH exists (at most a minute)
//   delay_ms=N      then sleep N milliseconds
//   signal=N        then end by signal N
//   exit=N          else exit with code N (0 when not given)
// It never writes to standard output: that belongs to the launcher's host protocol.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fake_game_settings.hpp"

namespace fake_game = vaelora::fake_game;

int main() {
    std::error_code ec;
    std::optional<std::filesystem::path> conf;
    if (auto self = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) {
        conf = self.string() + ".conf";
    }
    const char* env = std::getenv("VAELORA_FAKE_GAME");
    const auto settings =
        fake_game::read_settings(conf, env ? std::optional<std::string>(env) : std::nullopt);
    fake_game::record_working_folder(settings);
    if (auto it = settings.find("fds_file"); it != settings.end()) {
        std::string list;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            list += entry.path().filename().string() + "\n";
        }
        std::ofstream(it->second) << list;
    }
    fake_game::wait_as_told(settings);
    if (auto it = settings.find("signal"); it != settings.end()) {
        const int signal = std::stoi(it->second);
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    return static_cast<int>(fake_game::exit_code(settings));
}
