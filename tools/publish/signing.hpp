#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vaelora::publish {

inline constexpr std::uint64_t DEFAULT_EXPIRY_SECONDS = 30ULL * 24 * 60 * 60;

// The release key as the publisher uses it: the private key read from its file, how long the statements
// it signs stay valid, and the publishing time they carry (this computer's clock, read once per run).
struct Signer {
    std::string private_pem;
    std::uint64_t expires_in = DEFAULT_EXPIRY_SECONDS;
    std::uint64_t now = 0;
    // Signs even when the clock reads earlier than the statement being replaced (see check_clock).
    bool allow_clock_skew = false;
};

// Reads a private key file written by keygen. A key file that others than its owner may read is refused:
// whoever reads it can sign releases.
[[nodiscard]] std::expected<Signer, LauncherError> load_signer(const std::filesystem::path& key_file,
                                                               std::uint64_t expires_in,
                                                               bool allow_clock_skew);

// Refuses to replace the statement in `statement_file` (a release, launcher update or key rotation file;
// nothing to check when there is none) with one published earlier: either this clock is behind, or the one
// that signed the statement before ran ahead. Launchers would refuse the new statement as an older release
// replayed in the first case; the second is mended by signing anyway, with allow_clock_skew, once the
// clock is known to be right. The message names both times.
[[nodiscard]] std::expected<void, LauncherError> check_clock(const Signer& signer,
                                                             const std::filesystem::path& statement_file);

// "30d", "12h", "90m", "45s" or plain seconds; at least one second.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_duration(std::string_view text);

// Writes a new key pair: the private key to `key_file` (mode 0600, never over an existing file) and the
// public key text, with a line break, to `key_file` + ".pub". Returns the public key text.
[[nodiscard]] std::expected<std::string, LauncherError> write_key_pair(const std::filesystem::path& key_file);

// The statement file vouching for `document` (its exact bytes), published now.
[[nodiscard]] std::expected<std::string, LauncherError> statement_file(const Signer& signer,
                                                                       std::string_view kind,
                                                                       std::string_view platform,
                                                                       std::string_view version,
                                                                       std::string_view document);

// "release.sig" beside manifest.json, "latest.sig" beside latest.json, "keys.sig" at the tree's root.
inline constexpr std::string_view RELEASE_STATEMENT_NAME = "release.sig";
inline constexpr std::string_view LAUNCHER_STATEMENT_NAME = "latest.sig";
inline constexpr std::string_view KEY_ROTATION_NAME = "keys.sig";

// The public keys named by `list`: items separated by commas, each a public key text or the file keygen
// wrote it to (.pub).
[[nodiscard]] std::expected<std::vector<std::string>, LauncherError> read_key_list(std::string_view list);

// Appends to <out>/keys.sig a rotation to `keys`, signed by `signer`, published at its time. Refused when the
// signer's key is not in the set the last rotation named (launchers would refuse it), or by check_clock.
// Returns how many rotations the file holds.
[[nodiscard]] std::expected<std::size_t, LauncherError> rotate_keys(const std::filesystem::path& out,
                                                                    const Signer& signer,
                                                                    const std::vector<std::string>& keys);

// Renews the statements of what is published for a platform below `out` (the game release, the launcher
// update, whichever exist) with a new publishing time and expiry; no other file changes. Returns how many
// statements were written.
[[nodiscard]] std::expected<int, LauncherError> resign(const std::filesystem::path& out,
                                                       std::string_view platform, const Signer& signer);

}  // namespace vaelora::publish
