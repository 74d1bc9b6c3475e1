#include "catalogue/signed_release.hpp"

#include <fstream>
#include <sstream>

#include "core/build_config.hpp"
#include "core/json.hpp"
#include "core/release_signature.hpp"
#include "core/sha256.hpp"
#include "core/utf8.hpp"
#include "net/fetch.hpp"
#include "storage/atomic_file.hpp"

namespace vaelora {

std::string release_statement_url(std::string_view base_url) {
    return std::string(base_url) + "/" + std::string(OS_NAME) + "/release.sig";
}

std::expected<SignedRelease, LauncherError> fetch_signed_release(const net::HttpClient& client,
                                                                 std::string_view base_url,
                                                                 const SignedReleaseCheck& check) {
    const std::string statement_url = release_statement_url(base_url);
    auto statement_text = with_retry("fetch release.sig", [&] { return fetch_text(client, statement_url); });
    if (!statement_text) {
        return std::unexpected(statement_text.error());
    }
    auto statement =
        open_statement(*statement_text, {check.public_key, GAME_RELEASE_KIND, OS_NAME, check.now});
    if (!statement) {
        return std::unexpected(statement.error());
    }
    if (const auto accepted = accepted_published_at(check.trust_file);
        accepted && statement->published_at < *accepted) {
        return std::unexpected(
            signature_refusal("the release was published before the one this installation already accepted"));
    }

    auto version = fetch_remote_version(client, base_url);
    if (!version) {
        return std::unexpected(version.error());
    }
    if (*version != trim_white_space(statement->version)) {
        return std::unexpected(signature_refusal("version.txt names \"" + *version +
                                                 "\" but the signed release is \"" + statement->version +
                                                 "\""));
    }

    // The digest is over the bytes as served, before any decoding.
    const std::string url = manifest_url(base_url);
    auto bytes = with_retry("fetch manifest.json", [&] { return http_get(client, url); });
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    Sha256 digest;
    digest.update(raw);
    if (digest.hex_final() != statement->sha256) {
        return std::unexpected(signature_refusal("manifest.json differs from the signed release"));
    }
    auto manifest = parse_manifest(decode_utf8_lossy(raw));
    if (!manifest) {
        return std::unexpected(manifest.error());
    }
    return SignedRelease{std::move(*version), std::move(*manifest), statement->published_at};
}

std::optional<std::uint64_t> accepted_published_at(const std::filesystem::path& trust_file) {
    std::ifstream in(trust_file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto document = parse_strict(text.str());
    if (!document || !document->is_object()) {
        return std::nullopt;
    }
    auto fields = record_fields(*document, "release trust", {"published_at"});
    if (!fields) {
        return std::nullopt;
    }
    auto published = read_u64((*fields)[0], "published_at");
    return published ? std::optional(*published) : std::nullopt;
}

std::expected<void, LauncherError> record_accepted(const std::filesystem::path& trust_file,
                                                   std::uint64_t published_at) {
    if (const auto accepted = accepted_published_at(trust_file); accepted && *accepted >= published_at) {
        return {};
    }
    std::error_code ec;
    std::filesystem::create_directories(trust_file.parent_path(), ec);
    if (ec) {
        return std::unexpected(
            LauncherError::from_io(ec, "cannot create " + trust_file.parent_path().string()));
    }
    Json record = Json::object();
    record["published_at"] = published_at;
    return write_file_atomically(trust_file, record.dump(2));
}

}  // namespace vaelora
