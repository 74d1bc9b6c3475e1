#include "storage/atomic_file.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <system_error>

#include "platform/files.hpp"

namespace vaelora {

namespace {

// A name no other writer picks: two launchers saving at once each use their own temporary file.
std::string unique_suffix() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::uint64_t bits = generator();
    std::string suffix(16, '0');
    for (char& c : suffix) {
        c = DIGITS[bits & 0xF];
        bits >>= 4;
    }
    return suffix;
}

}  // namespace

std::filesystem::path unique_temporary_path(const std::filesystem::path& path) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::filesystem::path temp_name = ".";
    temp_name += path.filename();
    // Appended piece by piece: g++ 12 at -O3 misreads a chain of string additions as an overlapping copy.
    temp_name += ".";
    temp_name += unique_suffix();
    temp_name += ".tmp";
    return folder / temp_name;
}

std::expected<void, LauncherError> write_file_atomically(const std::filesystem::path& path,
                                                         std::string_view content) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::filesystem::path temp = unique_temporary_path(path);
    if (auto created = platform::create_file_durably(temp, content, path); !created) {
        return created;
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return std::unexpected(LauncherError::from_io(ec, "cannot replace " + path_text(path)));
    }
    platform::sync_folder(folder);
    return {};
}

}  // namespace vaelora
