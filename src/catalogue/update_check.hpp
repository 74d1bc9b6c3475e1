#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/file_entry.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"

namespace vaelora {

// The answer of check_updates.
struct UpdateCheckResult {
    std::optional<std::string> local_version;
    std::string remote_version;
    bool up_to_date = false;
    // In the order the checks finished.
    std::vector<FileEntry> files_to_download;
    std::uint64_t total_bytes = 0;
    // Every manifest path in manifest order, duplicates included.
    std::vector<std::string> manifest_paths;
};

// {"local_version", "remote_version", "up_to_date", "files_to_download", "total_bytes", "manifest_paths"}.
[[nodiscard]] Json to_json(const UpdateCheckResult& result);

// Called after each finished file check with the count of finished checks and the number of entries; the
// calls come one at a time with increasing counts.
using VerifyProgress = std::function<void(std::size_t done, std::size_t total)>;

// Files in progress at once during full verification, each with one read buffer.
inline constexpr std::size_t MAX_PARALLEL_VERIFY = 8;

// Sizes only, following links: true when every entry's file has exactly its size. No content is read, and
// the pass ends at the first entry that fails.
[[nodiscard]] bool sizes_match(const std::filesystem::path& data_folder,
                               const std::vector<FileEntry>& entries);

// Size, then SHA-256 of every entry, up to `parallel` files at a time. Returns the entries whose file is
// missing, unreadable, of another size or another digest, in the order their checks finished.
[[nodiscard]] std::vector<FileEntry> verify_files(const std::filesystem::path& data_folder,
                                                  const std::vector<FileEntry>& entries,
                                                  const VerifyProgress& progress,
                                                  std::size_t parallel = MAX_PARALLEL_VERIFY);

struct UpdateCheckRequest {
    std::string content_base_url;
    std::filesystem::path data_folder;
    // The installed version as recorded in the install state.
    std::optional<std::string> installed_version;
    bool full_verify = false;
};

// Fetches the remote version and manifest and compares the local files with them: sizes only when the
// installed version is the remote one and no full verification is asked for (falling back to full
// verification at the first file that fails), otherwise sizes and digests with `progress` per file. When
// the result is up to date, files no manifest path names are removed (its outcome ignored). Fails only when
// a remote document cannot be fetched or the manifest cannot be read.
[[nodiscard]] std::expected<UpdateCheckResult, LauncherError> check_updates(const net::HttpClient& client,
                                                                            const UpdateCheckRequest& request,
                                                                            const VerifyProgress& progress);

}  // namespace vaelora
