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

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::map<std::string, std::string> read_settings() {
    std::string text;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (std::ifstream file(self.string() + ".conf"); !ec && file) {
        std::ostringstream content;
        content << file.rdbuf();
        text = content.str();
    } else if (const char* env = std::getenv("VAELORA_FAKE_GAME")) {
        text = env;
    }
    std::map<std::string, std::string> settings;
    std::string item;
    std::istringstream items(text);
    while (std::getline(items, item, '\n')) {
        std::istringstream parts(item);
        std::string part;
        while (std::getline(parts, part, ';')) {
            if (auto eq = part.find('='); eq != std::string::npos) {
                settings[part.substr(0, eq)] = part.substr(eq + 1);
            }
        }
    }
    return settings;
}

}  // namespace

int main() {
    auto settings = read_settings();
    if (auto it = settings.find("cwd_file"); it != settings.end()) {
        std::ofstream(it->second) << std::filesystem::current_path().string();
    }
    if (auto it = settings.find("fds_file"); it != settings.end()) {
        std::string list;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            list += entry.path().filename().string() + "\n";
        }
        std::ofstream(it->second) << list;
    }
    if (auto it = settings.find("wait_for"); it != settings.end()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!std::filesystem::exists(it->second) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (auto it = settings.find("delay_ms"); it != settings.end()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(it->second)));
    }
    if (auto it = settings.find("signal"); it != settings.end()) {
        const int signal = std::stoi(it->second);
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    auto it = settings.find("exit");
    return it == settings.end() ? 0 : std::stoi(it->second);
}
