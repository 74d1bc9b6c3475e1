#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/release_signature.hpp"

// Key rotations: a statement signed by a key the launcher trusts that names the key set it trusts from then
// on. A lost or leaked key is replaced without a new launcher build: one of the offline backup keys signs a
// rotation to a set without it. Rotations are published as a chain, oldest first, so that a launcher that
// missed some follows them all from the keys it was built with.
namespace vaelora {

inline constexpr std::string_view KEY_ROTATION_KIND = "key-rotation";
// Bounds on what a rotation file may hold; real chains are a handful of links of a few keys each.
inline constexpr std::size_t MAX_ROTATION_KEYS = 16;
inline constexpr std::size_t MAX_ROTATIONS = 64;
inline constexpr std::size_t MAX_ROTATION_FILE_BYTES = 256 * 1024;

// {"kind": "key-rotation", "keys": [...], "published_at": N}.
struct KeyRotation {
    std::vector<std::string> keys;
    // Seconds since 1970-01-01 UTC.
    std::uint64_t published_at = 0;

    friend bool operator==(const KeyRotation&, const KeyRotation&) = default;
};

[[nodiscard]] Json to_json(const KeyRotation& rotation);
// The statement's text as signed; a JSON error for anything but 1..MAX_ROTATION_KEYS distinct public key
// texts and a publishing time.
[[nodiscard]] std::expected<KeyRotation, LauncherError> key_rotation_from_text(std::string_view text);

// The rotation file: {"rotations": [<signed text>, ...]}, oldest first.
struct RotationChain {
    std::vector<SignedText> links;
};
[[nodiscard]] std::string rotation_chain_text(const RotationChain& chain);
// A malformed file, or more than MAX_ROTATIONS links, is the JSON kind.
[[nodiscard]] std::expected<RotationChain, LauncherError> read_rotation_chain(std::string_view text);

// Follows `chain` from the keys the launcher was built with: each link must be signed by a key of the set
// before it (NETWORK_OTHER naming the link otherwise) and readable. Returns the last set, with every key
// trusted on the way and dropped since as revoked.
[[nodiscard]] std::expected<TrustedKeys, LauncherError> follow_rotations(
    const RotationChain& chain, const std::vector<std::string>& built_in);

// Whether `longer` holds every link of `shorter` in the same places.
[[nodiscard]] bool continues(const RotationChain& longer, const RotationChain& shorter);

}  // namespace vaelora
