// The demo game: stands in for Vaelora when the launcher runs against the local content server. It says
// which release it belongs to and what it found beside it, stays a few seconds so that the launcher shows
// it running, and exits with code 0.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

namespace {

namespace fs = std::filesystem;

// The folder the game lies in: the launcher starts it by its full path from the data folder.
fs::path game_folder(const char* argv0) {
    std::error_code ec;
    fs::path self = fs::weakly_canonical(fs::absolute(argv0, ec), ec);
    if (ec || !self.has_parent_path()) {
        return fs::current_path(ec);
    }
    return self.parent_path();
}

std::string release_of(const fs::path& folder) {
    std::ifstream in(folder / "content" / "release.txt");
    std::string version;
    std::getline(in, version);
    return version.empty() ? "(unknown release)" : version;
}

int seconds_to_run() {
    const char* text = std::getenv("VAELORA_DEMO_SECONDS");
    if (text == nullptr || *text == '\0') {
        return 3;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return (*end != '\0' || value < 0) ? 3 : static_cast<int>(value > 600 ? 600 : value);
}

}  // namespace

int main(int /*argc*/, char** argv) {
    const fs::path folder = game_folder(argv[0]);
    const std::string release = release_of(folder);
    std::cout << "Vaelora demo " << release << " running from " << folder.string() << std::endl;

    std::uintmax_t files = 0;
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder / "content", ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->is_regular_file(ec)) {
            ++files;
            bytes += it->file_size(ec);
        }
    }
    std::cout << "  " << files << " content files, " << bytes / (1024 * 1024) << " MiB" << std::endl;

    std::this_thread::sleep_for(std::chrono::seconds(seconds_to_run()));
    std::cout << "Vaelora demo " << release << " exiting" << std::endl;
    return 0;
}
