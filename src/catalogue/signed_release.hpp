#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/remote.hpp"
#include "core/error.hpp"
#include "core/release_signature.hpp"
#include "net/http_client.hpp"

// The release as its publisher signed it: version.txt and manifest.json are used only when release.sig,
// signed with a key this launcher trusts, vouches for exactly those bytes.
namespace vaelora {

// base_url "/" OS_NAME "/release.sig".
[[nodiscard]] std::string release_statement_url(std::string_view base_url);

struct SignedReleaseCheck {
    const TrustedKeys& keys;
    // Where this installation keeps the publishing time of the newest statement it accepted.
    std::filesystem::path trust_file;
    // Seconds since 1970-01-01 UTC.
    std::uint64_t now = 0;
};

struct SignedRelease {
    std::string version;
    Manifest manifest;
    std::uint64_t published_at = 0;
    // The key that signed it.
    std::string key;
};

// The most a statement may say manifest.json holds (the manifest's one limit); the manifest is held whole
// (up to its signed length) to digest its bytes as served before any of it is parsed.
inline constexpr std::size_t MAX_SIGNED_MANIFEST_BYTES = MAX_MANIFEST_BYTES;

// Fetches release.sig, version.txt and manifest.json (in that order) and checks them: the statement's
// signature, kind, platform and times (core/release_signature.hpp); that it was not published before the
// newest one this installation accepted with a key still trusted (an older release replayed); that
// version.txt, trimmed, is its version; and that manifest.json has its length and digest. A manifest body
// longer than the signed length is refused as it arrives, and not asked for again. Transport failures are
// retried; refusals are NETWORK_OTHER naming the reason (a malformed statement is JSON). Reads the trust
// file but never writes it.
[[nodiscard]] std::expected<SignedRelease, LauncherError> fetch_signed_release(
    const net::HttpClient& client, std::string_view base_url, const SignedReleaseCheck& check,
    const RetryPolicy& retry = {});

// What the trust file holds: the publishing time of the newest statement accepted, and the key that signed
// it. A record made with another key proves nothing about what that key may sign, so it counts only while
// its key is trusted.
struct TrustRecord {
    std::uint64_t published_at = 0;
    std::string key;
};
// Nothing when there is no record or it cannot be read.
[[nodiscard]] std::optional<TrustRecord> read_trust_record(const std::filesystem::path& trust_file);
// The recorded time when the record's key is one of `keys`; 0 otherwise.
[[nodiscard]] std::uint64_t accepted_published_at(const std::filesystem::path& trust_file,
                                                  const TrustedKeys& keys);
// Records the statement (atomically, folders created) unless a later time with the same key is recorded.
[[nodiscard]] std::expected<void, LauncherError> record_accepted(const std::filesystem::path& trust_file,
                                                                 std::uint64_t published_at,
                                                                 const std::string& key);

}  // namespace vaelora
