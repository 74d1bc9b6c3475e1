#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "catalogue/manifest_files.hpp"
#include "core/error.hpp"
#include "core/file_entry.hpp"

namespace vaelora {

// One read buffer per file being digested.
inline constexpr std::size_t VERIFY_BUFFER_SIZE = 128 * 1024;

// Files in progress at once during full verification, each with one read buffer.
inline constexpr std::size_t MAX_PARALLEL_VERIFY = 8;

// The SHA-256 of a file's bytes as 64 lower-case hexadecimal characters, read in chunks of
// VERIFY_BUFFER_SIZE; a failure to open or read is the IO kind with the system's text.
[[nodiscard]] std::expected<std::string, LauncherError> sha256_file(const std::filesystem::path& path);
// The same with the caller's buffer (any non-empty size), so that repeated calls allocate nothing.
[[nodiscard]] std::expected<std::string, LauncherError> sha256_file(const std::filesystem::path& path,
                                                                    std::span<std::byte> buffer);

// Called after each finished file check with the count of finished checks and the number of entries; the
// calls come one at a time with increasing counts.
using VerifyProgress = std::function<void(std::size_t done, std::size_t total)>;

// The "verify-progress" payload {"done": n, "total": m} as JSON text.
[[nodiscard]] std::string verify_progress_json(std::size_t done, std::size_t total);

// Sizes only, following links: true when every entry's file has exactly its size. No content is read, and
// the pass ends at the first entry that fails.
[[nodiscard]] bool sizes_match(const std::filesystem::path& data_folder, const ManifestFiles& entries);

// Size, then SHA-256 of every entry, up to `parallel` files at a time. Returns the indexes of the entries
// whose file is missing, unreadable, of another size or another digest, in the order their checks finished.
[[nodiscard]] std::vector<std::size_t> verify_files(const std::filesystem::path& data_folder,
                                                    const ManifestFiles& entries,
                                                    const VerifyProgress& progress,
                                                    std::size_t parallel = MAX_PARALLEL_VERIFY);

}  // namespace vaelora
