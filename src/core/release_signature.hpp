#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

// Signed statements about published documents: an ed25519 signature, made with the publisher's offline
// key, over a small JSON text that names the platform, the version, the SHA-256 of the document it vouches
// for, when it was published and until when it may be trusted. The launcher holds only the public key.
namespace vaelora {

// What a statement vouches for. `kind` keeps a statement for one document from being passed off as one
// for another ("game-release" for manifest.json, "launcher-update" for latest.json).
struct ReleaseStatement {
    std::string kind;
    std::string platform;
    std::string version;
    // SHA-256 of the signed document's bytes, lower-case hexadecimal.
    std::string sha256;
    // Seconds since 1970-01-01 UTC.
    std::uint64_t published_at = 0;
    std::uint64_t expires_at = 0;

    friend bool operator==(const ReleaseStatement&, const ReleaseStatement&) = default;
};

inline constexpr std::string_view GAME_RELEASE_KIND = "game-release";
inline constexpr std::string_view LAUNCHER_UPDATE_KIND = "launcher-update";

// {"kind", "platform", "version", "sha256", "published_at", "expires_at"}.
[[nodiscard]] Json to_json(const ReleaseStatement& statement);

// Standard base64 with padding; decoding refuses anything else (white space included).
[[nodiscard]] std::string base64_encode(std::string_view bytes);
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

// A fresh key pair: the private key as PKCS#8 PEM, the public key as base64 of its 32 raw bytes (the
// text a launcher build is given).
struct SigningKeyPair {
    std::string private_pem;
    std::string public_text;
};
[[nodiscard]] std::expected<SigningKeyPair, LauncherError> generate_signing_key();
// The public text of a private key in PEM.
[[nodiscard]] std::expected<std::string, LauncherError> public_text_of(std::string_view private_pem);

// The statement file: {"statement": <the statement's JSON text>, "signature": <base64>}, the signature
// being over the statement text's bytes exactly.
[[nodiscard]] std::expected<std::string, LauncherError> sign_statement(const ReleaseStatement& statement,
                                                                       std::string_view private_pem);

// What the launcher expects of a statement.
struct StatementExpectation {
    std::string_view public_key;
    std::string_view kind;
    std::string_view platform;
    // Seconds since 1970-01-01 UTC.
    std::uint64_t now = 0;
};

// Reads a statement file and checks it: its signature with the public key, then its kind, platform and
// expiry. A malformed file is the JSON kind; a statement that does not hold (bad signature, other key,
// other platform or kind, expired) is NETWORK_OTHER naming the reason. Only a statement that passes is
// returned.
[[nodiscard]] std::expected<ReleaseStatement, LauncherError> open_statement(
    std::string_view file_text, const StatementExpectation& expected);

// A refusal of what the content server delivered: NETWORK_OTHER, "release signature check failed: ...".
[[nodiscard]] LauncherError signature_refusal(std::string_view reason);

// Seconds since 1970-01-01 UTC, now.
[[nodiscard]] std::uint64_t unix_seconds_now();

}  // namespace vaelora
