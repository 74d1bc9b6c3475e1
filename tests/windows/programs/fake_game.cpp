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

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fake_game_settings.hpp"

namespace {

namespace fs = std::filesystem;
using vaelora::fake_game::utf8_path;
using vaelora::fake_game::utf8_text;

fs::path own_path() {
    std::wstring buffer(32768, L'\0');
    const DWORD got = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(got);
    return fs::path(buffer);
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
    fs::path conf = own_path();
    conf += L".conf";
    const wchar_t* env = _wgetenv(L"VAELORA_FAKE_GAME");
    auto settings = vaelora::fake_game::read_settings(
        conf, env ? std::optional<std::string>(utf8_text(fs::path(env))) : std::nullopt);
    vaelora::fake_game::record_working_folder(settings);
    if (auto it = settings.find("probe_handle"); it != settings.end() && settings.contains("handle_file")) {
        std::ofstream(utf8_path(settings["handle_file"]), std::ios::binary)
            << probe(static_cast<std::uintptr_t>(std::stoull(it->second)));
    }
    vaelora::fake_game::wait_as_told(settings);
    // The full 32 bits reach the parent, beyond what main's int return would keep on every runtime.
    ExitProcess(static_cast<UINT>(vaelora::fake_game::exit_code(settings)));
}
