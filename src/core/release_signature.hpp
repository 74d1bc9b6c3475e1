#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

// Signed statements about published documents: an ed25519 signature, made with the publisher's offline
// key, over a small JSON text that names the platform, the version, the SHA-256 of the document it vouches
// for and its length, when it was published and until when it may be trusted. The launcher holds only public
// keys: the ones it was built with, or the set a signed key rotation named since (core/key_rotation.hpp).
namespace vaelora {

// What a statement vouches for. `kind` keeps a statement for one document from being passed off as one
// for another ("game-release" for manifest.json, "launcher-update" for latest.json).
struct ReleaseStatement {
    std::string kind;
    std::string platform;
    std::string version;
    // SHA-256 of the signed document's bytes, lower-case hexadecimal.
    std::string sha256;
    // The signed document's length in bytes: a longer body is refused while it arrives.
    std::uint64_t size = 0;
    // Seconds since 1970-01-01 UTC.
    std::uint64_t published_at = 0;
    std::uint64_t expires_at = 0;

    friend bool operator==(const ReleaseStatement&, const ReleaseStatement&) = default;
};

inline constexpr std::string_view GAME_RELEASE_KIND = "game-release";
inline constexpr std::string_view LAUNCHER_UPDATE_KIND = "launcher-update";

// The largest statement file read (release.sig, latest.sig); a statement is a few hundred bytes.
inline constexpr std::size_t MAX_STATEMENT_BYTES = 64 * 1024;

// How far a statement's publishing time may lie ahead of the launcher's clock. Beyond it the publisher's
// clock or the player's is wrong, and the statement is refused without being recorded: recorded, it would
// lock out every correct release until real time caught up.
inline constexpr std::uint64_t MAX_CLOCK_AHEAD_SECONDS = 24 * 60 * 60;

// {"kind", "platform", "version", "sha256", "size", "published_at", "expires_at"}.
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

// A public key text: base64 of 32 raw bytes, 44 characters.
[[nodiscard]] bool is_public_key_text(std::string_view text);
// A list of public key texts separated by commas, semicolons or white space (the build setting's form);
// empty items are skipped, a repeated key is kept once.
[[nodiscard]] std::vector<std::string> split_key_list(std::string_view text);

// A signed text as published: {"statement": <JSON text>, "signature": <base64 of 64 bytes>}, the signature
// being over the text's bytes exactly.
struct SignedText {
    std::string statement;
    std::string signature;  // raw bytes
};
[[nodiscard]] std::expected<SignedText, LauncherError> sign_text(std::string text,
                                                                 std::string_view private_pem);
[[nodiscard]] Json to_json(const SignedText& signed_text);
// Reads the object form; a malformed one is the JSON kind, named after `what`.
[[nodiscard]] std::expected<SignedText, LauncherError> read_signed_text(const Json& document,
                                                                        std::string_view what);
// The first of `keys` whose signature the text carries; nothing when none (a key text that is not a key
// counts as none).
[[nodiscard]] std::optional<std::string> signing_key(const SignedText& signed_text,
                                                     std::span<const std::string> keys);

// The statement file, pretty-printed with a final line feed.
[[nodiscard]] std::expected<std::string, LauncherError> sign_statement(const ReleaseStatement& statement,
                                                                       std::string_view private_pem);

// The keys the launcher trusts now, and those it trusted once and no longer does (named in refusals).
struct TrustedKeys {
    std::vector<std::string> keys;
    std::vector<std::string> revoked;
};

// What the launcher expects of a statement.
struct StatementExpectation {
    const TrustedKeys& keys;
    std::string_view kind;
    std::string_view platform;
    // Seconds since 1970-01-01 UTC.
    std::uint64_t now = 0;
    // The publishing time of the newest statement this installation accepted with a key it still trusts
    // (0: none). Real time is known to be past it, so a statement that expired before it is refused even
    // when the clock runs behind.
    std::uint64_t accepted_at = 0;
};

struct OpenedStatement {
    ReleaseStatement statement;
    // The trusted key that signed it.
    std::string key;
};

// Reads a statement file and checks it: its signature with one of the trusted keys, then its kind,
// platform and times (published before it expires, not more than MAX_CLOCK_AHEAD_SECONDS ahead of `now`,
// not expired at `now` nor at `accepted_at`). A malformed file is the JSON kind; a statement that does not
// hold (bad signature, revoked or unknown key, other platform or kind, wrong times) is NETWORK_OTHER naming
// the reason, with both times where a clock may be at fault. Only a statement that passes is returned.
[[nodiscard]] std::expected<OpenedStatement, LauncherError> open_statement(
    std::string_view file_text, const StatementExpectation& expected);

// A time for messages: "2026-12-17 21:26:20 UTC", or the count of seconds past the year 2200.
[[nodiscard]] std::string time_text(std::uint64_t unix_seconds);

// A refusal of what the content server delivered: NETWORK_OTHER, "release signature check failed: ...".
[[nodiscard]] LauncherError signature_refusal(std::string_view reason);

// Seconds since 1970-01-01 UTC, now.
[[nodiscard]] std::uint64_t unix_seconds_now();

}  // namespace vaelora
