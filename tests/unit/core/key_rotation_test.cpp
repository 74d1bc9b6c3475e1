/*
 * Builds chains of signed key sets from freshly generated keys and checks which of them may move
 * trust away from the built-in keys. Following starts with the built-in set; each link must be
 * signed by a key of the set in force at that point and then replaces that set. The outcome is the
 * last set and the keys dropped on the way. Reading a chain from its file form is tested apart
 * from following it, as it involves no trusted keys.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/key_rotation.hpp"

namespace vaelora {
namespace {

// Members are initialised in the order they are declared, so built_in has to stay below primary
// and backup, whose public texts it copies.
struct Keys {
    SigningKeyPair primary = generate_signing_key().value();
    SigningKeyPair backup = generate_signing_key().value();
    SigningKeyPair fresh = generate_signing_key().value();
    SigningKeyPair stranger = generate_signing_key().value();
    std::vector<std::string> built_in{primary.public_text, backup.public_text};

    // Signs the dumped JSON text as it stands. The signer is not compared with any key set here,
    // which lets the tests build links that must be refused.
    static SignedText link(const SigningKeyPair& signer, std::vector<std::string> keys, std::uint64_t at) {
        return sign_text(to_json(KeyRotation{std::move(keys), at}).dump(), signer.private_pem).value();
    }
};

TEST(KeyRotation, AChainIsFollowedOnlyThroughKeysTrustedAtEachStep) {
    Keys k;
    // The backup revokes the primary and adds a fresh backup; later the fresh key revokes the first backup.
    const RotationChain chain{{Keys::link(k.backup, {k.backup.public_text, k.fresh.public_text}, 100),
                               Keys::link(k.fresh, {k.fresh.public_text}, 200)}};
    auto followed = follow_rotations(chain, k.built_in);
    ASSERT_TRUE(followed.has_value()) << followed.error().message();
    EXPECT_EQ(followed->keys, std::vector<std::string>{k.fresh.public_text});
    // Revoked keys come in the order they were dropped: the first link leaves out the primary, the
    // second the backup.
    EXPECT_EQ(followed->revoked, (std::vector<std::string>{k.primary.public_text, k.backup.public_text}));

    // The file form reads back to the same chain, which continues its own first link but not the reverse.
    auto read = read_rotation_chain(rotation_chain_text(chain));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    const RotationChain first{{chain.links[0]}};
    // A chain continues another when it begins with all of the other's links, so an equal chain
    // counts, and the empty chain is continued by any.
    EXPECT_TRUE(continues(*read, chain) && continues(*read, first) && continues(first, RotationChain{}));
    EXPECT_FALSE(continues(first, *read));

    // Links are numbered from 1 in the message, so "2 of 2" shows that the first link was
    // accepted. A wrong signer gives network_other. The last three rows are signed by the trusted
    // primary, so they fail for their contents, with the json kind.
    const struct {
        const char* name;
        RotationChain chain;
        ErrorKind kind;
        const char* reason;
    } refused[] = {
        {"signed by a key never trusted",
         {{Keys::link(k.stranger, {k.stranger.public_text}, 100)}},
         ErrorKind::network_other,
         "key rotation 1 of 1 is not signed"},
        // The primary was revoked by the first link: what it signs after that counts for nothing.
        {"signed by a key an earlier link revoked",
         {{chain.links[0], Keys::link(k.primary, {k.primary.public_text}, 300)}},
         ErrorKind::network_other,
         "key rotation 2 of 2 is not signed"},
        {"an empty key set", {{Keys::link(k.primary, {}, 100)}}, ErrorKind::json, "1 to 16 public keys"},
        {"a key named twice",
         {{Keys::link(k.primary, {k.fresh.public_text, k.fresh.public_text}, 100)}},
         ErrorKind::json,
         "named twice"},
        {"not a key", {{Keys::link(k.primary, {"AAAA"}, 100)}}, ErrorKind::json, "public key texts"},
    };
    for (const auto& c : refused) {
        auto result = follow_rotations(c.chain, k.built_in);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().kind(), c.kind) << c.name;
        EXPECT_NE(result.error().message().find(c.reason), std::string::npos)
            << c.name << ": " << result.error().message();
    }
}

TEST(KeyRotation, AMalformedOrOversizedFileIsAJsonError) {
    Keys k;
    RotationChain too_long;
    // One link more than the limit, each a properly signed copy of the same one, so that only the
    // count is wrong.
    too_long.links.assign(MAX_ROTATIONS + 1, Keys::link(k.primary, {k.primary.public_text}, 1));
    for (const std::string& text :
         {std::string("{}"), std::string(R"({"rotations": {}})"), std::string(R"({"rotations": [{}]})"),
          std::string(R"({"rotations": [{"statement": "{}", "signature": "AAAA"}]})"),
          rotation_chain_text(too_long)}) {
        auto chain = read_rotation_chain(text);
        ASSERT_FALSE(chain.has_value()) << text.substr(0, 80);
        EXPECT_EQ(chain.error().kind(), ErrorKind::json);
    }
}

}  // namespace
}  // namespace vaelora
