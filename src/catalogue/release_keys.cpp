/*
 * Decides which release keys to trust by weighing two rotation chains, the one kept on disk and
 * the one served as keys.sig. The kept chain is loaded first and counts only if it still follows
 * from the built-in keys. The served chain is then compared with it in both directions: it may add
 * nothing, extend it or depart from it. Only an extension is written to disk, and that happens
 * before its keys are returned, so the next call starts from the longer chain.
 */
#include "catalogue/release_keys.hpp"

#include <fstream>
#include <sstream>

#include "core/key_rotation.hpp"
#include "storage/atomic_file.hpp"

namespace vaelora {

namespace {

bool is_not_found(const LauncherError& error) {
    const auto* status = std::get_if<StatusDetails>(&error.payload());
    return error.kind() == ErrorKind::network_status && status != nullptr && status->status == 404;
}

// The kept chain, or an empty one when there is none usable.
RotationChain kept_chain(const std::filesystem::path& file, const std::vector<std::string>& built_in) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    // A missing file sets `ec` too, so a first run starts from an empty chain. The size is checked
    // before the whole file is read into memory.
    if (ec || size > MAX_ROTATION_FILE_BYTES) {
        return {};
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto chain = read_rotation_chain(text.str());
    if (!chain || !follow_rotations(*chain, built_in)) {
        return {};
    }
    return std::move(*chain);
}

}  // namespace

std::string key_rotation_url(std::string_view base_url) {
    return std::string(base_url) + "/keys.sig";
}

std::filesystem::path rotation_file_beside(const std::filesystem::path& trust_file) {
    return trust_file.parent_path() / "release-keys.json";
}

std::expected<TrustedKeys, LauncherError> trusted_release_keys(const net::HttpClient& client,
                                                               std::string_view base_url,
                                                               const std::vector<std::string>& built_in,
                                                               const std::filesystem::path& rotation_file,
                                                               const RetryPolicy& retry) {
    const RotationChain kept = kept_chain(rotation_file, built_in);
    const std::string url = key_rotation_url(base_url);
    auto text = with_retry(
        "fetch keys.sig",
        [&] {
            return fetch_text(client, url, DocumentLimit{"keys.sig", MAX_ROTATION_FILE_BYTES});
        },
        retry);
    // A 404 goes on with `published` left empty. Any other failure ends the call, without falling
    // back to the kept keys.
    if (!text && !is_not_found(text.error())) {
        return std::unexpected(text.error());
    }
    RotationChain published;
    if (text) {
        auto chain = read_rotation_chain(*text);
        if (!chain) {
            return std::unexpected(chain.error());
        }
        published = std::move(*chain);
    }
    if (continues(kept, published)) {
        // Nothing new (or an older chain served): the kept rotations stand.
        return follow_rotations(kept, built_in);
    }
    // With A, B kept, a served A stops at the check above, A, B, C passes this one, and A, C is
    // refused here.
    if (!continues(published, kept)) {
        return std::unexpected(
            signature_refusal("keys.sig departs from the key rotations this installation already follows"));
    }
    auto trusted = follow_rotations(published, built_in);
    if (!trusted) {
        return std::unexpected(trusted.error());
    }
    std::error_code ec;
    std::filesystem::create_directories(rotation_file.parent_path(), ec);
    if (ec) {
        return std::unexpected(
            LauncherError::from_io(ec, "cannot create " + rotation_file.parent_path().string()));
    }
    // A failed write fails the call even though the keys were verified: without the stored copy, a
    // later shorter chain could not be recognised as older.
    if (auto written = write_file_atomically(rotation_file, rotation_chain_text(published)); !written) {
        return std::unexpected(written.error());
    }
    return trusted;
}

}  // namespace vaelora
