// Stands in for the launcher installer in the Windows tests: records that it ran, and in which folder, in the
// file named by VAELORA_FAKE_INSTALLER_RECORD, else in "<program>.ran" next to itself. Prints nothing.

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main() {
    std::filesystem::path record;
    if (const wchar_t* env = _wgetenv(L"VAELORA_FAKE_INSTALLER_RECORD")) {
        record = env;
    } else {
        std::wstring self(32768, L'\0');
        self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
        if (self.empty()) {
            return 1;
        }
        record = self + L".ran";
    }
    const std::u8string folder = std::filesystem::current_path().u8string();
    std::ofstream(record, std::ios::binary) << "ran in " << std::string(folder.begin(), folder.end()) << "\n";
    return 0;
}
