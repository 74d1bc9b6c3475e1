#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "core/error.hpp"

// A local file's SHA-256, as the verification and the transfers compare it with the manifest's.
namespace vaelora {

// One read buffer per file being digested.
inline constexpr std::size_t VERIFY_BUFFER_SIZE = 128 * 1024;

// The SHA-256 of a file's bytes as 64 lower-case hexadecimal characters, read in chunks of
// VERIFY_BUFFER_SIZE; a failure to open or read is the IO kind with the system's text.
[[nodiscard]] std::expected<std::string, LauncherError> sha256_file(const std::filesystem::path& path);
// The same with the caller's buffer (any non-empty size), so that repeated calls allocate nothing.
[[nodiscard]] std::expected<std::string, LauncherError> sha256_file(const std::filesystem::path& path,
                                                                    std::span<std::byte> buffer);

}  // namespace vaelora
