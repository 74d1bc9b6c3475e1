#include "catalogue/update_check.hpp"

#include <memory>
#include <optional>
#include <string>

#include "catalogue/manifest_copy.hpp"
#include "catalogue/quick_pass.hpp"
#include "catalogue/release_keys.hpp"
#include "catalogue/remote.hpp"
#include "catalogue/signed_release.hpp"
#include "catalogue/stale_files.hpp"
#include "catalogue/verify.hpp"
#include "core/release_signature.hpp"
#include "core/saturating.hpp"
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

namespace {

// The release a check compares the installation with.
struct Release {
    std::string version;
    Manifest manifest;
};

bool quick_pass_comes(const UpdateCheckRequest& request, const std::string& remote_version) {
    return !request.full_verify && request.installed_version && *request.installed_version == remote_version;
}

// The release as its signed statement vouches for it, from the one address `base_url`; the statement is
// recorded only once every document of the check has come.
std::expected<SignedRelease, LauncherError> fetch_signed(const net::HttpClient& client,
                                                         const UpdateCheckRequest& request,
                                                         const std::string& base_url,
                                                         const RetryPolicy& retry) {
    auto keys = trusted_release_keys(client, base_url, request.release_public_keys,
                                     rotation_file_beside(request.trust_file), retry);
    if (!keys) {
        return std::unexpected(keys.error());
    }
    return fetch_signed_release(client, base_url, {*keys, request.trust_file, unix_seconds_now()}, retry);
}

// version.txt, then manifest.json, from the one address `base_url`. Where the version makes a quick pass
// come, the pass starts while the manifest arrives: its walk needs no manifest, and its size readers take
// the entries as they are read.
std::expected<Release, LauncherError> fetch_unsigned(const net::HttpClient& client,
                                                     const UpdateCheckRequest& request,
                                                     const std::string& base_url, const RetryPolicy& retry,
                                                     std::optional<QuickPass>& quick) {
    auto version = fetch_remote_version(client, base_url, retry);
    if (!version) {
        return std::unexpected(version.error());
    }
    if (quick_pass_comes(request, *version) && !quick) {
        quick.emplace(request.data_folder).read_sizes_while_reading();
    }
    // Every reading is told, also at a later address: the size readers count only the one told last.
    ManifestObserver* observer = quick ? quick->observer() : nullptr;
    // A repair asks for the manifest whole: it trusts nothing stored.
    auto manifest = fetch_manifest(
        client, base_url,
        ManifestCopyUse{
            .file = request.manifest_copy, .version = *version, .conditional = !request.full_verify},
        observer, retry);
    if (!manifest) {
        return std::unexpected(manifest.error());
    }
    return Release{std::move(*version), std::move(*manifest)};
}

// The remote version and manifest, every document from one address: the first that answers them all.
std::expected<Release, LauncherError> fetch_release(const net::HttpClient& client,
                                                    const UpdateCheckRequest& request,
                                                    std::optional<QuickPass>& quick) {
    std::vector<std::string> addresses{request.content_base_url};
    addresses.insert(addresses.end(), request.other_base_urls.begin(), request.other_base_urls.end());
    if (request.release_public_keys.empty()) {
        return from_first_answering(addresses, [&](const std::string& base_url, const RetryPolicy& retry) {
            return fetch_unsigned(client, request, base_url, retry, quick);
        });
    }
    auto signed_release =
        from_first_answering(addresses, [&](const std::string& base_url, const RetryPolicy& retry) {
            return fetch_signed(client, request, base_url, retry);
        });
    if (!signed_release) {
        return std::unexpected(signed_release.error());
    }
    // Remembered so that an older signed release served later is refused.
    if (auto recorded =
            record_accepted(request.trust_file, signed_release->published_at, signed_release->key);
        !recorded) {
        return std::unexpected(recorded.error());
    }
    return Release{std::move(signed_release->version), std::move(signed_release->manifest)};
}

// Deletes the files no manifest path names, by the quick pass's listing when it found the installation
// complete; its outcome never changes the answer.
void remove_unlisted_files(const std::filesystem::path& data_folder, const ManifestFiles& files,
                           QuickPass* passed) {
    try {
        if (passed != nullptr) {
            passed->remove_stale_files();
        } else {
            (void)remove_stale_files(data_folder, files);
        }
    } catch (...) {
        // The cleanup's outcome never changes the answer.
    }
}

}  // namespace

std::expected<UpdateCheckResult, LauncherError> check_updates(const net::HttpClient& client,
                                                              const UpdateCheckRequest& request,
                                                              const VerifyProgress& progress) {
    std::optional<QuickPass> quick;
    auto release = fetch_release(client, request, quick);
    if (!release) {
        return std::unexpected(release.error());
    }
    UpdateCheckResult result;
    result.local_version = request.installed_version;
    result.remote_version = std::move(release->version);
    result.files = std::move(release->manifest.files);
    const ManifestFiles& files = result.files;

    bool quick_ok = false;
    if (quick_pass_comes(request, result.remote_version)) {
        if (!quick) {
            quick.emplace(request.data_folder);
        }
        quick_ok = quick->run(files);
    }
    if (!quick_ok) {
        result.to_download = verify_files(request.data_folder, files, progress);
    }
    for (std::size_t i : result.to_download) {
        result.total_bytes = saturating_add(result.total_bytes, files.file_size(i));
    }
    result.up_to_date = result.to_download.empty() && request.installed_version &&
                        *request.installed_version == result.remote_version;
    if (result.up_to_date) {
        remove_unlisted_files(request.data_folder, files, quick_ok ? &*quick : nullptr);
    }
    return result;
}

}  // namespace vaelora
