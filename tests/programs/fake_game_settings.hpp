#pragma once

// What the fake game is told to do, the same on every system: "key=value" items, one per line or separated
// by ";", from the file beside the program or else from VAELORA_FAKE_GAME (UTF-8), and the steps every
// system's fake game takes from them. Each program finds its own path and environment the system's way.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace vaelora::fake_game {

using Settings = std::map<std::string, std::string>;

inline std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

inline Settings parse_settings(const std::string& text) {
    Settings settings;
    std::string item;
    std::istringstream items(text);
    while (std::getline(items, item, '\n')) {
        if (!item.empty() && item.back() == '\r') {
            item.pop_back();
        }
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

// The settings of `conf` ("<program>.conf") when it can be read, else of the environment's text.
inline Settings read_settings(const std::optional<std::filesystem::path>& conf,
                              const std::optional<std::string>& env_text) {
    if (conf) {
        if (std::ifstream file(*conf, std::ios::binary); file) {
            std::ostringstream content;
            content << file.rdbuf();
            return parse_settings(content.str());
        }
    }
    return parse_settings(env_text.value_or(std::string()));
}

// cwd_file=PATH: the working folder (UTF-8) written to PATH.
inline void record_working_folder(const Settings& settings) {
    if (auto it = settings.find("cwd_file"); it != settings.end()) {
        std::ofstream(utf8_path(it->second), std::ios::binary) << utf8_text(std::filesystem::current_path());
    }
}

// wait_for=PATH: until PATH exists (at most a minute); then delay_ms=N: N milliseconds more.
inline void wait_as_told(const Settings& settings) {
    if (auto it = settings.find("wait_for"); it != settings.end()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!std::filesystem::exists(utf8_path(it->second)) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (auto it = settings.find("delay_ms"); it != settings.end()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(it->second)));
    }
}

// exit=N, or 0 when not given.
inline long long exit_code(const Settings& settings) {
    auto it = settings.find("exit");
    return it == settings.end() ? 0 : std::stoll(it->second);
}

}  // namespace vaelora::fake_game
