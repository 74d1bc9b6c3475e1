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

#include "catalogue/manifest_files.hpp"
#include "catalogue/verify_progress.hpp"
#include "core/error.hpp"
#include "core/file_entry.hpp"
#include "core/json.hpp"
#include "core/json_text.hpp"
#include "net/http_client.hpp"

namespace vaelora {

// The answer of check_updates. Its lists are read from the manifest's records, never copied out of them.
struct UpdateCheckResult {
    std::optional<std::string> local_version;
    std::string remote_version;
    bool up_to_date = false;
    // The release's files, in manifest order.
    ManifestFiles files;
    // Indexes into `files` of the files to download, in the order their checks finished.
    std::vector<std::size_t> to_download;
    std::uint64_t total_bytes = 0;

    // The entries of `to_download`; every manifest path in manifest order, duplicates included.
    [[nodiscard]] std::vector<FileEntry> files_to_download() const;
    [[nodiscard]] std::vector<std::string> manifest_paths() const;
};

// {"local_version", "remote_version", "up_to_date", "files_to_download", "total_bytes", "manifest_paths"},
// written straight from the records: a tree of a million entries would cost several times their size.
[[nodiscard]] JsonText answer_text(UpdateCheckResult result);

struct UpdateCheckRequest {
    std::string content_base_url;
    std::filesystem::path data_folder;
    // The installed version as recorded in the install state.
    std::optional<std::string> installed_version;
    bool full_verify = false;
    // The publisher's public keys this launcher was built with. When set, the release is used only as
    // release.sig, signed with one of them or with a key their rotations named since (catalogue/
    // release_keys.hpp, kept beside `trust_file`), vouches for it; the statement's publishing time and key
    // are recorded in `trust_file` once accepted.
    std::vector<std::string> release_public_keys = {};
    std::filesystem::path trust_file = {};
    // Where the last manifest fetched is kept for a conditional request (catalogue/manifest_copy.hpp);
    // empty: none is kept and every check fetches the whole manifest.
    std::filesystem::path manifest_copy = {};
    // Further addresses serving the same tree, in order of preference after `content_base_url`: the
    // documents move to the next when one fails (net/content_addresses.hpp), all from the one that answers.
    std::vector<std::string> other_base_urls = {};
};

// Fetches the remote version and manifest and compares the local files with them: sizes only when the
// installed version is the remote one and no full verification is asked for (falling back to full
// verification at the first file that fails), otherwise sizes and digests with `progress` per file. When
// the result is up to date, files no manifest path names are removed (its outcome ignored). Fails only when
// a remote document cannot be fetched, the manifest cannot be read or, with a release key, the release's
// signed statement refuses it (nothing on disk is changed then).
[[nodiscard]] std::expected<UpdateCheckResult, LauncherError> check_updates(const net::HttpClient& client,
                                                                            const UpdateCheckRequest& request,
                                                                            const VerifyProgress& progress);

}  // namespace vaelora
