/*
 * Accepts a launcher update only when a signed statement vouches for it. At one address the
 * statement is fetched and opened first; its size, digest and version then decide whether the
 * descriptor fetched after it is taken. A search over several addresses is built on that and
 * serves two callers. The check adds the comparison with the running version, and the confirmation
 * before an installation fetches the descriptor anew and compares it with the record handed in.
 */
#include "updater/signed_update.hpp"

#include "core/build_config.hpp"
#include "core/release_signature.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "net/content_addresses.hpp"
#include "net/hashed_fetch.hpp"

namespace vaelora {

namespace {

// The verified descriptor from the first address that answers; nothing published at one address (a 404)
// moves on to the next like any failure, and nothing at all is nothing published.
std::expected<std::optional<LauncherUpdate>, LauncherError> first_signed_update(
    const net::HttpClient& client, const std::vector<std::string>& addresses, const TrustedKeys& keys,
    const RetryPolicy& retry) {
    // Read once, so the statements of all addresses are judged against the same time.
    const std::uint64_t now = unix_seconds_now();
    auto update = from_first_answering(
        addresses,
        [&](const std::string& base_url,
            const RetryPolicy& policy) -> std::expected<std::optional<LauncherUpdate>, LauncherError> {
            auto found = fetch_signed_launcher_update(client, base_url, keys, now, policy);
            // An empty success would count as an answer and end the search, so it becomes a 404
            // error here and is turned back into an empty result after the search.
            if (found && !*found) {
                return std::unexpected(LauncherError::network_status(404, launcher_update_url(base_url)));
            }
            return found;
        },
        retry);
    if (!update && is_not_found(update.error())) {
        return std::optional<LauncherUpdate>{};
    }
    return update;
}

}  // namespace

std::string launcher_statement_url(std::string_view base_url) {
    std::string url = launcher_update_url(base_url);
    // Cuts the 11 characters of "latest.json" and keeps the slash before them. This relies on
    // launcher_update_url ending in exactly that name.
    url.resize(url.size() - std::string_view("latest.json").size());
    return url + "latest.sig";
}

std::expected<std::optional<LauncherUpdate>, LauncherError> fetch_signed_launcher_update(
    const net::HttpClient& client, std::string_view base_url, const TrustedKeys& keys, std::uint64_t now,
    const RetryPolicy& retry) {
    const std::string statement_url = launcher_statement_url(base_url);
    const std::string url = launcher_update_url(base_url);
    const DocumentLimit statement_limit{"latest.sig", MAX_STATEMENT_BYTES};
    auto statement_text = with_retry(
        "fetch launcher update statement", statement_limit,
        [&] { return fetch_text(client, statement_url, statement_limit); }, retry);
    if (!statement_text) {
        if (is_not_found(statement_text.error())) {
            // No statement: fine only when there is no descriptor either.
            const DocumentLimit limit{"latest.json", MAX_LAUNCHER_UPDATE_BYTES};
            // Only whether this request ends in a 404 matters; a body it brings is not used.
            auto descriptor = with_retry(
                "fetch launcher update", limit, [&] { return http_get(client, url, limit); }, retry);
            if (!descriptor && is_not_found(descriptor.error())) {
                return std::optional<LauncherUpdate>{};
            }
        }
        return std::unexpected(statement_text.error());
    }
    auto opened = open_statement(*statement_text, {keys, LAUNCHER_UPDATE_KIND, OS_NAME, now});
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const ReleaseStatement& statement = opened->statement;
    // Checked before the request, so an oversized descriptor is not even asked for, and the cast
    // of the size below stays in range.
    if (statement.size > MAX_LAUNCHER_UPDATE_BYTES) {
        return std::unexpected(
            signature_refusal("the signed latest.json is larger than this launcher takes"));
    }
    auto body =
        fetch_hashed(client, url, static_cast<std::size_t>(statement.size),
                     signature_refusal("latest.json is longer than the " + std::to_string(statement.size) +
                                       " bytes of the signed launcher update"),
                     retry);
    if (!body) {
        return std::unexpected(body.error());
    }
    // The fetch limit stops only longer bodies. With a signed size of 300, a body of 299 bytes
    // gets through it and is refused here.
    if (body->bytes.size() != statement.size || body->sha256 != statement.sha256) {
        return std::unexpected(signature_refusal("latest.json differs from the signed launcher update"));
    }
    // The digest covers the raw bytes. Lossy decoding can replace invalid sequences, so it comes
    // only after the comparison.
    const std::string_view raw(reinterpret_cast<const char*>(body->bytes.data()), body->bytes.size());
    auto document = parse_strict(decode_utf8_lossy(raw));
    if (!document) {
        return std::unexpected(document.error());
    }
    auto update = launcher_update_from_json(*document);
    if (!update) {
        return std::unexpected(update.error());
    }
    // Compared as text, so "1.2" and "1.2.0" differ here although is_newer_version treats them as
    // equal.
    if (update->version != statement.version) {
        return std::unexpected(signature_refusal("latest.json names another version than its statement"));
    }
    return std::optional<LauncherUpdate>{std::move(*update)};
}

std::expected<std::optional<LauncherUpdate>, LauncherError> check_signed_launcher_update(
    const net::HttpClient& client, const std::vector<std::string>& addresses,
    std::string_view current_version, const TrustedKeys& keys, const RetryPolicy& retry) {
    auto update = first_signed_update(client, addresses, keys, retry);
    // The version is compared after the search, so a verified descriptor that is not newer ends
    // the check with nothing instead of leading to the next address. An error or an empty result
    // passes through unchanged.
    if (update && *update && !is_newer_version((*update)->version, current_version)) {
        return std::optional<LauncherUpdate>{};
    }
    return update;
}

// Returns the freshly verified record, not the one handed in: version, date and notes come from
// the signed descriptor, and differences in them cause no refusal.
std::expected<LauncherUpdate, LauncherError> verified_installer(const net::HttpClient& client,
                                                                const std::vector<std::string>& addresses,
                                                                const TrustedKeys& keys,
                                                                const LauncherUpdate& offered) {
    auto update = first_signed_update(client, addresses, keys, {});
    if (!update) {
        return std::unexpected(update.error());
    }
    if (!*update) {
        return std::unexpected(signature_refusal("no signed launcher update is published"));
    }
    // The address must match character for character, while the signed digest is lowered first, so
    // capital hex digits in it make no difference.
    if ((*update)->installer_url != offered.installer_url ||
        !digest_matches(offered.installer_sha256, ascii_lower((*update)->installer_sha256))) {
        return std::unexpected(
            signature_refusal("the installer is not the one the signed launcher update names"));
    }
    return std::move(**update);
}

}  // namespace vaelora
