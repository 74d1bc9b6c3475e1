// Stands in for the launcher installer in tests: records that it ran, and in which folder, in the file
// named by VAELORA_FAKE_INSTALLER_RECORD, else in "<program>.ran" next to itself. Prints nothing.

#include <cstdlib>
#include <filesystem>
#include <fstream>

int main() {
    std::filesystem::path record;
    if (const char* env = std::getenv("VAELORA_FAKE_INSTALLER_RECORD")) {
        record = env;
    } else {
        std::error_code ec;
        record = std::filesystem::read_symlink("/proc/self/exe", ec).string() + ".ran";
        if (ec) {
            return 1;
        }
    }
    std::ofstream(record) << "ran in " << std::filesystem::current_path().string() << "\n";
    return 0;
}
