#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "catalogue/manifest_files.hpp"
#include "catalogue/verify_progress.hpp"

// The full verification: every entry's size, then its digest.
namespace vaelora {

// Files in progress at once during full verification, each with one read buffer (VERIFY_BUFFER_SIZE).
inline constexpr std::size_t MAX_PARALLEL_VERIFY = 8;

// Size, then SHA-256 of every entry, up to `parallel` files at a time. Returns the indexes of the entries
// whose file is missing, unreadable, of another size or another digest, in the order their checks finished.
[[nodiscard]] std::vector<std::size_t> verify_files(const std::filesystem::path& data_folder,
                                                    const ManifestFiles& entries,
                                                    const VerifyProgress& progress,
                                                    std::size_t parallel = MAX_PARALLEL_VERIFY);

}  // namespace vaelora
