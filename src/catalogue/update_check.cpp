#include "catalogue/update_check.hpp"

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "catalogue/manifest_copy.hpp"
#include "catalogue/release_keys.hpp"
#include "catalogue/remote.hpp"
#include "catalogue/signed_release.hpp"
#include "catalogue/stale_files.hpp"
#include "core/release_signature.hpp"
#include "core/saturating.hpp"
#include "core/thread_start.hpp"
#include "net/content_addresses.hpp"

namespace vaelora {

std::vector<FileEntry> UpdateCheckResult::files_to_download() const {
    std::vector<FileEntry> entries;
    entries.reserve(to_download.size());
    for (std::size_t i : to_download) {
        entries.push_back(files.entry(i));
    }
    return entries;
}

std::vector<std::string> UpdateCheckResult::manifest_paths() const {
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        paths.emplace_back(files.path(i));
    }
    return paths;
}

namespace {

// The answer's text, by one routine for measuring and for writing, so the two cannot disagree.
class AnswerWriter {
  public:
    explicit AnswerWriter(const UpdateCheckResult& result) : m_result(result) {}

    [[nodiscard]] std::size_t length() const {
        std::size_t length = 0;
        walk([&](std::string_view text) { length += text.size(); },
             [&](std::string_view text) { length += json_string_length(text); },
             [&](std::size_t i) { length += m_result.files.entry_json_length(i); });
        return length;
    }

    void write(std::string& out) const {
        walk([&](std::string_view text) { out += text; },
             [&](std::string_view text) { append_json_string(out, text); },
             [&](std::size_t i) { m_result.files.append_entry_json(out, i); });
    }

  private:
    // `raw` takes JSON text as it stands, `string` a value to write as a JSON string, `entry` an entry of
    // files_to_download by its index.
    template <class Raw, class String, class Entry>
    void walk(const Raw& raw, const String& string, const Entry& entry) const {
        const UpdateCheckResult& r = m_result;
        raw("{\"local_version\":");
        if (r.local_version) {
            string(*r.local_version);
        } else {
            raw("null");
        }
        raw(",\"remote_version\":");
        string(r.remote_version);
        raw(r.up_to_date ? ",\"up_to_date\":true" : ",\"up_to_date\":false");
        raw(",\"files_to_download\":[");
        for (std::size_t k = 0; k < r.to_download.size(); ++k) {
            if (k != 0) {
                raw(",");
            }
            entry(r.to_download[k]);
        }
        raw("],\"total_bytes\":");
        const std::string total = std::to_string(r.total_bytes);
        raw(total);
        raw(",\"manifest_paths\":[");
        for (std::size_t i = 0; i < r.files.size(); ++i) {
            if (i != 0) {
                raw(",");
            }
            string(r.files.path(i));
        }
        raw("]}");
    }

    const UpdateCheckResult& m_result;
};

}  // namespace

JsonText answer_text(UpdateCheckResult result) {
    auto held = std::make_shared<const UpdateCheckResult>(std::move(result));
    return JsonText{AnswerWriter(*held).length(),
                    [held](std::string& out) { AnswerWriter(*held).write(out); }};
}

std::expected<UpdateCheckResult, LauncherError> check_updates(const net::HttpClient& client,
                                                              const UpdateCheckRequest& request,
                                                              const VerifyProgress& progress) {
    std::expected<std::string, LauncherError> remote_version;
    std::expected<Manifest, LauncherError> manifest;
    // The quick pass's walk over the data folder for files the release no longer has: it needs no manifest,
    // so it starts as soon as the quick pass is known to come (while the manifest arrives where the version
    // comes first).
    std::optional<std::expected<DataFolderWalk, LauncherError>> walked;
    std::jthread walker;
    // The quick pass's sizes, read while the manifest arrives where the version comes first.
    std::optional<SizesWhileReading> sizes;
    const auto quick_pass_comes = [&](const std::string& version) {
        return !request.full_verify && request.installed_version && *request.installed_version == version;
    };
    const auto start_walk = [&] {
        try {
            walker = start_thread([&](std::stop_token stop) {
                try {
                    walked = walk_data_folder(request.data_folder, std::move(stop));
                } catch (...) {
                    // No memory for the listing: no cleanup this time, and the check goes on.
                }
            });
        } catch (...) {
            // No thread for the listing: it is tried once more beside the quick pass, else no cleanup.
        }
    };
    std::optional<SignedRelease> signed_release;
    // Every document of one check comes from one address: the first that answers them all.
    std::vector<std::string> addresses{request.content_base_url};
    addresses.insert(addresses.end(), request.other_base_urls.begin(), request.other_base_urls.end());
    auto fetched = from_first_answering(
        addresses,
        [&](const std::string& base_url, const RetryPolicy& retry) -> std::expected<void, LauncherError> {
            if (!request.release_public_keys.empty()) {
                auto keys = trusted_release_keys(client, base_url, request.release_public_keys,
                                                 rotation_file_beside(request.trust_file), retry);
                if (!keys) {
                    return std::unexpected(keys.error());
                }
                auto release = fetch_signed_release(client, base_url,
                                                    {*keys, request.trust_file, unix_seconds_now()}, retry);
                if (!release) {
                    return std::unexpected(release.error());
                }
                signed_release = std::move(*release);
                return {};
            }
            remote_version = fetch_remote_version(client, base_url, retry);
            if (!remote_version) {
                return std::unexpected(remote_version.error());
            }
            if (quick_pass_comes(*remote_version) && !sizes) {
                if (!walker.joinable()) {
                    start_walk();
                }
                try {
                    sizes.emplace(request.data_folder);
                } catch (...) {
                    sizes.reset();  // no threads for it: the sizes are read once the manifest is in
                }
            }
            // A repair asks for the manifest whole: it trusts nothing stored.
            manifest = fetch_manifest(client, base_url,
                                      ManifestCopyUse{.file = request.manifest_copy,
                                                      .version = *remote_version,
                                                      .conditional = !request.full_verify},
                                      sizes ? &*sizes : nullptr, retry);
            if (!manifest) {
                return std::unexpected(manifest.error());
            }
            return {};
        });
    if (!fetched) {
        return std::unexpected(fetched.error());
    }
    if (signed_release) {
        // Remembered so that an older signed release served later is refused.
        if (auto recorded =
                record_accepted(request.trust_file, signed_release->published_at, signed_release->key);
            !recorded) {
            return std::unexpected(recorded.error());
        }
        remote_version = std::move(signed_release->version);
        manifest = std::move(signed_release->manifest);
    }

    UpdateCheckResult result;
    result.local_version = request.installed_version;
    result.remote_version = std::move(*remote_version);
    const bool version_current =
        request.installed_version && *request.installed_version == result.remote_version;

    result.files = std::move(manifest->files);
    const ManifestFiles& files = result.files;

    bool quick_ok = false;
    std::optional<std::expected<StaleFiles, LauncherError>> stale;
    if (quick_pass_comes(result.remote_version)) {
        if (!walker.joinable()) {
            start_walk();
        }
        std::stop_source walk_stop = walker.get_stop_source();
        // The cleanup's listing reads only metadata too, so it is finished beside the quick pass; its result
        // is used only if the quick pass finds the installation complete.
        const auto find_stale = [&](std::stop_token stop) {
            try {
                const ManifestPathKeys keep(files);  // made while the walk may still run
                if (walker.joinable()) {
                    walker.join();
                }
                if (stop.stop_requested() || !walked) {
                    return;
                }
                if (walked->has_value()) {
                    stale = stale_files_of(std::move(walked->value()), keep);
                } else {
                    stale = std::unexpected(walked->error());
                }
            } catch (...) {
                // No memory for the listing: no cleanup this time, and the check goes on.
            }
        };
        std::jthread finder;
        if (walker.joinable()) {
            try {
                finder = start_thread(find_stale);
            } catch (...) {
                // No thread to finish the listing: no cleanup this time, and the walk need not go on.
                walk_stop.request_stop();
            }
        }
        quick_ok = sizes ? sizes->result(files) : sizes_match(request.data_folder, files);
        if (quick_ok && finder.joinable()) {
            finder.join();  // a destroyed jthread would ask the listing to stop first
        } else {
            walk_stop.request_stop();
            finder.request_stop();
        }
    }
    if (!quick_ok) {
        result.to_download = verify_files(request.data_folder, files, progress);
    }
    for (std::size_t i : result.to_download) {
        result.total_bytes = saturating_add(result.total_bytes, files.file_size(i));
    }
    result.up_to_date = result.to_download.empty() && version_current;
    if (result.up_to_date) {
        try {
            if (!quick_ok) {
                (void)remove_stale_files(request.data_folder, files);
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
