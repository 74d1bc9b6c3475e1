#include "catalogue/file_digest.hpp"

#include <vector>

#include "core/sha256.hpp"
#include "platform/folder.hpp"

namespace vaelora {

std::expected<std::string, LauncherError> sha256_file(const std::filesystem::path& path,
                                                      std::span<std::byte> buffer) {
    // Opened without blocking and checked to be a regular file: a pipe put at the path must not hold
    // the verification up.
    auto file = platform::File::open_for_reading(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    Sha256 digest;
    for (;;) {
        auto got = file->read(buffer);
        if (!got) {
            return std::unexpected(got.error());
        }
        if (*got == 0) {
            return digest.hex_final();
        }
        digest.update(buffer.first(*got));
    }
}

std::expected<std::string, LauncherError> sha256_file(const std::filesystem::path& path) {
    std::vector<std::byte> buffer(VERIFY_BUFFER_SIZE);
    return sha256_file(path, buffer);
}

}  // namespace vaelora
