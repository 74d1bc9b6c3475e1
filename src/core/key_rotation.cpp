/*
 * Turns key rotations and their chain into JSON and back, and works out which keys a chain leaves
 * trusted. Reading a chain checks only its shape and leaves each statement as text.
 * follow_rotations then takes the links in order, checks each signature against the current key
 * set, and only then parses the statement whose keys become the next set.
 */
#include "core/key_rotation.hpp"

#include <algorithm>

namespace vaelora {

Json to_json(const KeyRotation& rotation) {
    Json out = Json::object();
    out["kind"] = KEY_ROTATION_KIND;
    out["keys"] = rotation.keys;
    out["published_at"] = rotation.published_at;
    return out;
}

std::expected<KeyRotation, LauncherError> key_rotation_from_text(std::string_view text) {
    auto document = parse_strict(text);
    if (!document) {
        return std::unexpected(document.error());
    }
    // The slots follow the order of the names given here, so [0], [1] and [2] below depend on it.
    // They point into `document`, which must outlive them.
    auto fields = record_fields(*document, "key rotation", {"kind", "keys", "published_at"});
    if (!fields) {
        return std::unexpected(fields.error());
    }
    auto kind = read_string((*fields)[0], "kind");
    if (!kind) {
        return std::unexpected(kind.error());
    }
    if (*kind != KEY_ROTATION_KIND) {
        return std::unexpected(LauncherError::json("key rotation: kind must be \"key-rotation\""));
    }
    const Json* keys = (*fields)[1];
    // A missing key gives a null slot, so that test comes first. An empty list is refused because
    // no key would be left to sign a later link.
    if (keys == nullptr || !keys->is_array() || keys->empty() || keys->size() > MAX_ROTATION_KEYS) {
        return std::unexpected(LauncherError::json("key rotation: keys must be a list of 1 to " +
                                                   std::to_string(MAX_ROTATION_KEYS) + " public keys"));
    }
    KeyRotation rotation;
    for (const Json& key : *keys) {
        if (!key.is_string() || !is_public_key_text(key.get_ref<const std::string&>())) {
            return std::unexpected(
                LauncherError::json("key rotation: keys must be ed25519 public key texts"));
        }
        // A linear search is enough, as the list holds at most MAX_ROTATION_KEYS entries by now.
        if (std::ranges::find(rotation.keys, key.get_ref<const std::string&>()) != rotation.keys.end()) {
            return std::unexpected(LauncherError::json("key rotation: a key is named twice"));
        }
        rotation.keys.push_back(key.get<std::string>());
    }
    auto published = read_u64((*fields)[2], "published_at");
    if (!published) {
        return std::unexpected(published.error());
    }
    rotation.published_at = *published;
    return rotation;
}

std::string rotation_chain_text(const RotationChain& chain) {
    Json links = Json::array();
    for (const SignedText& link : chain.links) {
        links.push_back(to_json(link));
    }
    Json out = Json::object();
    out["rotations"] = std::move(links);
    return out.dump(2) + "\n";
}

std::expected<RotationChain, LauncherError> read_rotation_chain(std::string_view text) {
    auto document = parse_strict(text);
    if (!document) {
        return std::unexpected(document.error());
    }
    auto fields = record_fields(*document, "key rotations", {"rotations"});
    if (!fields) {
        return std::unexpected(fields.error());
    }
    const Json* links = (*fields)[0];
    // An empty list is accepted: follow_rotations then returns the built-in keys with nothing
    // revoked.
    if (links == nullptr || !links->is_array() || links->size() > MAX_ROTATIONS) {
        return std::unexpected(LauncherError::json("key rotations: rotations must be a list of at most " +
                                                   std::to_string(MAX_ROTATIONS) + " signed statements"));
    }
    RotationChain chain;
    for (const Json& link : *links) {
        auto signed_text = read_signed_text(link, "key rotation");
        if (!signed_text) {
            return std::unexpected(signed_text.error());
        }
        chain.links.push_back(std::move(*signed_text));
    }
    return chain;
}

std::expected<TrustedKeys, LauncherError> follow_rotations(const RotationChain& chain,
                                                           const std::vector<std::string>& built_in) {
    TrustedKeys trusted{built_in, {}};
    for (std::size_t i = 0; i < chain.links.size(); ++i) {
        const std::string which =
            "key rotation " + std::to_string(i + 1) + " of " + std::to_string(chain.links.size());
        // `trusted.keys` is still the set left by the previous link, so a key that link dropped
        // can't sign this one, and a key first named in this statement can't vouch for it.
        if (!signing_key(chain.links[i], trusted.keys)) {
            return std::unexpected(
                signature_refusal(which + " is not signed with a release key this launcher trusts"));
        }
        auto rotation = key_rotation_from_text(chain.links[i].statement);
        if (!rotation) {
            return std::unexpected(rotation.error());
        }
        for (std::string& key : trusted.keys) {
            if (std::ranges::find(rotation->keys, key) == rotation->keys.end() &&
                std::ranges::find(trusted.revoked, key) == trusted.revoked.end()) {
                // Moving out of the old set is fine because the whole set is replaced at the end
                // of this pass.
                trusted.revoked.push_back(std::move(key));
            }
        }
        // A key named again stops being revoked. From {A, B}, a link to {B, C} revokes A; a next
        // link to {A, C} revokes B and clears A, leaving only B revoked.
        std::erase_if(trusted.revoked, [&](const std::string& key) {
            return std::ranges::find(rotation->keys, key) != rotation->keys.end();
        });
        trusted.keys = std::move(rotation->keys);
    }
    return trusted;
}

// The size test must come first, since std::equal reads as many links from `longer` as `shorter`
// has. Equal chains continue each other, and the same statement under another signature counts as
// a different link.
bool continues(const RotationChain& longer, const RotationChain& shorter) {
    return longer.links.size() >= shorter.links.size() &&
           std::equal(shorter.links.begin(), shorter.links.end(), longer.links.begin(),
                      [](const SignedText& a, const SignedText& b) {
                          return a.statement == b.statement && a.signature == b.signature;
                      });
}

}  // namespace vaelora
