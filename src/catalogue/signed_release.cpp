/*
 * Downloads a signed release statement, a version text and a manifest from one base address, and
 * returns the manifest only once all three agree. The statement is opened first because its
 * version, size and digest are what the two later downloads are measured against. The trust file
 * carries state from one check to the next: its recorded time is the lower bound for a statement's
 * publishing time. fetch_signed_release only reads that file, so the bound stays where it was
 * until the caller passes the returned time and key to record_accepted.
 */
#include "catalogue/signed_release.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/build_config.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "net/fetch.hpp"
#include "net/hashed_fetch.hpp"
#include "storage/atomic_file.hpp"

namespace vaelora {

namespace {

// The trust file is one short record; anything longer is not ours.
constexpr std::uintmax_t MAX_TRUST_FILE_BYTES = 4 * 1024;

}  // namespace

std::string release_statement_url(std::string_view base_url) {
    return std::string(base_url) + "/" + std::string(OS_NAME) + "/release.sig";
}

std::expected<SignedRelease, LauncherError> fetch_signed_release(const net::HttpClient& client,
                                                                 std::string_view base_url,
                                                                 const SignedReleaseCheck& check,
                                                                 const RetryPolicy& retry) {
    const std::string statement_url = release_statement_url(base_url);
    const DocumentLimit statement_limit{"release.sig", MAX_STATEMENT_BYTES};
    // Only the download is retried. The statement is opened outside the retry, so one that is
    // refused is not asked for again.
    auto statement_text = with_retry(
        "fetch release.sig", statement_limit,
        [&] { return fetch_text(client, statement_url, statement_limit); }, retry);
    if (!statement_text) {
        return std::unexpected(statement_text.error());
    }
    // This is 0 when there is no usable record, and then no publishing time is too old for the
    // comparison below.
    const std::uint64_t accepted = accepted_published_at(check.trust_file, check.keys);
    auto opened =
        open_statement(*statement_text, {check.keys, GAME_RELEASE_KIND, OS_NAME, check.now, accepted});
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const ReleaseStatement& statement = opened->statement;
    // An equal time passes this comparison, so the release already accepted can be checked again:
    // with 1000 accepted, 1000 goes on and 999 is refused.
    if (statement.published_at < accepted) {
        return std::unexpected(
            signature_refusal("the release was published before the one this installation already accepted"));
    }
    // The signed size becomes the download's limit below, so it is bounded first. That also
    // ensures it fits the cast to std::size_t.
    if (statement.size > MAX_SIGNED_MANIFEST_BYTES) {
        return std::unexpected(
            signature_refusal("the signed manifest.json is larger than this launcher takes (" +
                              std::to_string(statement.size) + " bytes)"));
    }

    auto version = fetch_remote_version(client, base_url, retry);
    if (!version) {
        return std::unexpected(version.error());
    }
    if (*version != trim_white_space(statement.version)) {
        return std::unexpected(signature_refusal("version.txt names \"" + *version +
                                                 "\" but the signed release is \"" + statement.version +
                                                 "\""));
    }

    // The digest is over the bytes as served, before any decoding; nothing is parsed before it matches.
    auto body =
        fetch_hashed(client, manifest_url(base_url), static_cast<std::size_t>(statement.size),
                     signature_refusal("manifest.json is longer than the " + std::to_string(statement.size) +
                                       " bytes of the signed release"),
                     retry);
    if (!body) {
        return std::unexpected(body.error());
    }
    // The download limit stops only a body that is too long. If 500 bytes are signed and 480
    // arrive, the limit is never reached and the length comparison refuses the body here.
    if (body->bytes.size() != statement.size || body->sha256 != statement.sha256) {
        return std::unexpected(signature_refusal("manifest.json differs from the signed release"));
    }
    const std::string_view raw(reinterpret_cast<const char*>(body->bytes.data()), body->bytes.size());
    auto manifest = parse_manifest(decode_utf8_lossy(raw));
    if (!manifest) {
        return std::unexpected(manifest.error());
    }
    return SignedRelease{std::move(*version), std::move(*manifest), statement.published_at,
                         std::move(opened->key)};
}

// Every failure gives the same empty result, which accepted_published_at turns into 0. The size is
// looked at before the file is opened, so an oversized file is not read into memory.
std::optional<TrustRecord> read_trust_record(const std::filesystem::path& trust_file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(trust_file, ec);
    if (ec || size > MAX_TRUST_FILE_BYTES) {
        return std::nullopt;
    }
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
    // The values are used by position, so the indexes below must follow the order of the names in
    // this list.
    auto fields = record_fields(*document, "release trust", {"published_at", "key"});
    if (!fields) {
        return std::nullopt;
    }
    auto published = read_u64((*fields)[0], "published_at");
    auto key = read_string((*fields)[1], "key");
    if (!published || !key) {
        return std::nullopt;  // a record of an earlier launcher names no key: it counts for none
    }
    return TrustRecord{*published, std::move(*key)};
}

std::uint64_t accepted_published_at(const std::filesystem::path& trust_file, const TrustedKeys& keys) {
    const auto record = read_trust_record(trust_file);
    // A record of time 1000 counts as 1000 while its key is in the list, and as 0 once that key
    // has been taken out.
    return record && std::ranges::find(keys.keys, record->key) != keys.keys.end() ? record->published_at : 0;
}

std::expected<void, LauncherError> record_accepted(const std::filesystem::path& trust_file,
                                                   std::uint64_t published_at, const std::string& key) {
    // For one key the recorded time only rises: with 1000 on file, 900 and 1000 leave the file
    // alone and 1100 replaces it. A record that cannot be read or names another key is replaced
    // without comparing times.
    if (const auto record = read_trust_record(trust_file);
        record && record->key == key && record->published_at >= published_at) {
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
    record["key"] = key;
    return write_file_atomically(trust_file, record.dump(2));
}

}  // namespace vaelora
