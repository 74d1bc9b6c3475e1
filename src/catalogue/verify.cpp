#include "catalogue/verify.hpp"

#include <cerrno>
#include <fstream>
#include <vector>

#include "core/sha256.hpp"

namespace vaelora {

std::expected<std::string, LauncherError> sha256_file(const std::filesystem::path& path,
                                                      std::span<std::byte> buffer) {
    std::ifstream file;
    // Unbuffered: each read goes straight into `buffer`, one system call per chunk.
    file.rdbuf()->pubsetbuf(nullptr, 0);
    errno = 0;
    file.open(path, std::ios::binary);
    if (!file.is_open()) {
        return std::unexpected(LauncherError::from_errno("cannot open " + path.string()));
    }
    Sha256 digest;
    auto* data = reinterpret_cast<char*>(buffer.data());
    const auto size = static_cast<std::streamsize>(buffer.size());
    while (true) {
        errno = 0;
        file.read(data, size);
        std::streamsize n = file.gcount();
        if (file.bad()) {
            int saved = errno == 0 ? EIO : errno;
            return std::unexpected(LauncherError::from_io(std::error_code(saved, std::generic_category()),
                                                          "cannot read " + path.string()));
        }
        if (n > 0) {
            digest.update(buffer.first(static_cast<std::size_t>(n)));
        }
        if (n < size) {
            break;
        }
    }
    return digest.hex_final();
}

std::expected<std::string, LauncherError> sha256_file(const std::filesystem::path& path) {
    std::vector<std::byte> buffer(VERIFY_BUFFER_SIZE);
    return sha256_file(path, buffer);
}

}  // namespace vaelora
