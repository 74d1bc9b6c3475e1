// SHA-256 from the system's library: known digests, streaming in pieces, restarting after a digest.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sha256.hpp"

namespace vaelora {
namespace {

// The digest must not depend on where the input is cut. The 56-byte text, fed as eight pieces of
// 7, leaves too little room in its 64-byte block for the padding and length, so it needs a second
// block. The million bytes come as 244 pieces of 4096 and a last one of 576, then all at once.
TEST(Sha256, KnownDigestsWhateverThePieces) {
    struct Case {
        std::string input;
        std::size_t piece;
        const char* digest;
    };
    const std::string million(1'000'000, 'a');
    const std::vector<Case> cases = {
        {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 7,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million, 4096, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {million, million.size(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.input.size()) + " bytes in pieces of " + std::to_string(c.piece));
        Sha256 hash;
        // For the empty input this loop does not run, so the digest is taken without any update.
        // substr shortens the last piece by itself.
        for (std::size_t at = 0; at < c.input.size(); at += c.piece) {
            hash.update(std::string_view(c.input).substr(at, c.piece));
        }
        EXPECT_EQ(hash.hex_final(), c.digest);
    }
}

TEST(Sha256, StartsAfreshAfterADigestOrAReset) {
    Sha256 hash;
    hash.update("abc");
    ASSERT_EQ(hash.hex_final(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Nothing was added since the last digest, so this is the digest of empty input.
    EXPECT_EQ(hash.hex_final(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    hash.update("something to forget");
    hash.reset();
    hash.update("abc");
    // The move happens after "abc" was added, so the unfinished state must travel with the object.
    Sha256 moved(std::move(hash));
    EXPECT_EQ(moved.hex_final(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vaelora
