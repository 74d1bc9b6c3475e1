// Stands in for the game in the Windows tests. The launcher passes no arguments, so the behaviour comes from
// a file next to the program, "<program>.conf" (UTF-8), or else from VAELORA_FAKE_GAME; both hold "key=value"
// items, one per line or separated by ";":
//   cwd_file=PATH       write the working folder (UTF-8) to PATH first
//   probe_handle=N      with handle_file=PATH: write to PATH whether handle value N is open in this process
//                       ("open" and the file it names, or "closed"), to find handles inherited by mistake
//   wait_for=PATH       then wait until PATH exists (at most a minute)
//   delay_ms=N          then sleep N milliseconds
//   exit=N              else exit with code N, any 32-bit value, negative ones too (0 when not given)
// It never writes to standard output: that belongs to the launcher's host protocol.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

fs::path utf8_path(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path own_path() {
    std::wstring buffer(32768, L'\0');
    const DWORD got = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(got);
    return fs::path(buffer);
}

std::map<std::string, std::string> read_settings() {
    std::string text;
    fs::path conf = own_path();
    conf += L".conf";
    if (std::ifstream file(conf, std::ios::binary); file) {
        std::ostringstream content;
        content << file.rdbuf();
        text = content.str();
    } else if (const wchar_t* env = _wgetenv(L"VAELORA_FAKE_GAME")) {
        text = utf8_text(fs::path(env));
    }
    std::map<std::string, std::string> settings;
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

std::string probe(std::uintptr_t value) {
    const auto handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (!GetHandleInformation(handle, &flags)) {
        return "closed";
    }
    std::wstring name(32768, L'\0');
    const DWORD got = GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()), 0);
    name.resize(got < name.size() ? got : 0);
    return "open " + utf8_text(fs::path(name));
}

}  // namespace

int main() {
    auto settings = read_settings();
    if (auto it = settings.find("cwd_file"); it != settings.end()) {
        std::ofstream(utf8_path(it->second), std::ios::binary) << utf8_text(fs::current_path());
    }
    if (auto it = settings.find("probe_handle"); it != settings.end() && settings.contains("handle_file")) {
        std::ofstream(utf8_path(settings["handle_file"]), std::ios::binary)
            << probe(static_cast<std::uintptr_t>(std::stoull(it->second)));
    }
    if (auto it = settings.find("wait_for"); it != settings.end()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!fs::exists(utf8_path(it->second)) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (auto it = settings.find("delay_ms"); it != settings.end()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(it->second)));
    }
    auto it = settings.find("exit");
    // The full 32 bits reach the parent, beyond what main's int return would keep on every runtime.
    ExitProcess(it == settings.end() ? 0U : static_cast<UINT>(std::stoll(it->second)));
}
