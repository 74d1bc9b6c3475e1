#include "catalogue/update_check.hpp"

#include <optional>
#include <string>
#include <thread>

#include "catalogue/remote.hpp"
#include "catalogue/signed_release.hpp"
#include "catalogue/stale_files.hpp"
#include "core/release_signature.hpp"
#include "core/saturating.hpp"

namespace vaelora {

Json to_json(const UpdateCheckResult& result) {
    Json out = Json::object();
    out["local_version"] = result.local_version ? Json(*result.local_version) : Json(nullptr);
    out["remote_version"] = result.remote_version;
    out["up_to_date"] = result.up_to_date;
    Json files = Json::array();
    for (const auto& entry : result.files_to_download) {
        files.push_back(to_json(entry));
    }
    out["files_to_download"] = std::move(files);
    out["total_bytes"] = result.total_bytes;
    out["manifest_paths"] = result.manifest_paths;
    return out;
}

std::expected<UpdateCheckResult, LauncherError> check_updates(const net::HttpClient& client,
                                                              const UpdateCheckRequest& request,
                                                              const VerifyProgress& progress) {
    std::expected<std::string, LauncherError> remote_version;
    std::expected<Manifest, LauncherError> manifest;
    if (request.release_public_key.empty()) {
        remote_version = fetch_remote_version(client, request.content_base_url);
        if (!remote_version) {
            return std::unexpected(remote_version.error());
        }
        manifest = fetch_manifest(client, request.content_base_url);
        if (!manifest) {
            return std::unexpected(manifest.error());
        }
    } else {
        auto release =
            fetch_signed_release(client, request.content_base_url,
                                 {request.release_public_key, request.trust_file, unix_seconds_now()});
        if (!release) {
            return std::unexpected(release.error());
        }
        // Remembered so that an older signed release served later is refused.
        if (auto recorded = record_accepted(request.trust_file, release->published_at); !recorded) {
            return std::unexpected(recorded.error());
        }
        remote_version = std::move(release->version);
        manifest = std::move(release->manifest);
    }

    UpdateCheckResult result;
    result.local_version = request.installed_version;
    result.remote_version = std::move(*remote_version);
    const bool version_current =
        request.installed_version && *request.installed_version == result.remote_version;

    result.manifest_paths.reserve(manifest->files.size());
    for (const auto& entry : manifest->files) {
        result.manifest_paths.push_back(entry.path);
    }

    bool quick_ok = false;
    std::optional<std::expected<StaleFiles, LauncherError>> stale;
    if (!request.full_verify && version_current) {
        // The cleanup's listing reads only metadata too, so it runs beside the quick pass; its result is
        // used only if the quick pass finds the installation complete.
        std::jthread finder([&](std::stop_token stop) {
            try {
                stale = find_stale_files(request.data_folder, result.manifest_paths, stop);
            } catch (...) {
                // No memory for the listing: no cleanup this time, and the check goes on.
            }
        });
        quick_ok = sizes_match(request.data_folder, manifest->files);
        if (quick_ok) {
            finder.join();  // a destroyed jthread would ask the listing to stop first
        } else {
            finder.request_stop();
        }
    }
    if (!quick_ok) {
        result.files_to_download = verify_files(request.data_folder, manifest->files, progress);
    }
    for (const auto& entry : result.files_to_download) {
        result.total_bytes = saturating_add(result.total_bytes, entry.size);
    }
    result.up_to_date = result.files_to_download.empty() && version_current;
    if (result.up_to_date) {
        try {
            if (!quick_ok) {
                (void)remove_stale_files(request.data_folder, result.manifest_paths);
            } else if (stale && stale->has_value()) {
                (void)delete_stale_files(stale->value());
            }
        } catch (...) {
            // The cleanup's outcome never changes the answer.
        }
    }
    return result;
}

}  // namespace vaelora
