#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/remote.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"

// The release as its publisher signed it: version.txt and manifest.json are used only when release.sig,
// signed with the key this launcher was built with, vouches for exactly those bytes.
namespace vaelora {

// base_url "/" OS_NAME "/release.sig".
[[nodiscard]] std::string release_statement_url(std::string_view base_url);

struct SignedReleaseCheck {
    std::string_view public_key;
    // Where this installation keeps the publishing time of the newest statement it accepted.
    std::filesystem::path trust_file;
    // Seconds since 1970-01-01 UTC.
    std::uint64_t now = 0;
};

struct SignedRelease {
    std::string version;
    Manifest manifest;
    std::uint64_t published_at = 0;
};

// Fetches release.sig, version.txt and manifest.json (in that order, each with the retrying fetch) and
// checks them: the statement's signature, kind, platform and expiry; that it was not published before the
// newest one this installation accepted (an older release replayed); that version.txt, trimmed, is its
// version; and that manifest.json's bytes have its digest. Refusals are NETWORK_OTHER naming the reason
// (a malformed statement is JSON). Reads the trust file but never writes it.
[[nodiscard]] std::expected<SignedRelease, LauncherError> fetch_signed_release(
    const net::HttpClient& client, std::string_view base_url, const SignedReleaseCheck& check);

// The publishing time recorded in the trust file; nothing when there is none or it cannot be read.
[[nodiscard]] std::optional<std::uint64_t> accepted_published_at(const std::filesystem::path& trust_file);
// Records `published_at` (atomically, folders created) unless a later time is recorded already.
[[nodiscard]] std::expected<void, LauncherError> record_accepted(const std::filesystem::path& trust_file,
                                                                 std::uint64_t published_at);

}  // namespace vaelora
