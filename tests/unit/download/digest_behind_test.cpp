// The digest taken one piece behind the writer: the caller refills a half as soon as it is handed back, and
// the digest is still that of the bytes handed over, with or without the helper thread.

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/sha256.hpp"
#include "core/thread_start.hpp"
#include "download/digest_behind.hpp"

namespace vaelora {
namespace {

TEST(DigestBehind, DigestsWhatWasHandedOverWhileTheCallerRefillsTheOtherHalf) {
    struct Case {
        const char* name;
        bool thread_fails;
        std::size_t piece;
        std::size_t pieces;
    };
    const std::vector<Case> cases = {
        {"helper thread, many small pieces", false, 7, 5000},
        {"helper thread, large pieces", false, 256 * 1024, 12},
        {"no helper thread", true, 4096, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.thread_fails) {
            fail_thread_starts(1, 1);
        }
        std::vector<std::byte> buffer(2 * c.piece);
        Sha256 expected;
        std::string result;
        {
            DigestBehind digest;
            fail_thread_starts(0, 0);
            for (std::size_t n = 0; n < c.pieces; ++n) {
                // The half not handed over last: filled right away, while the other may still be digested.
                const auto half = std::span(buffer).subspan((n % 2) * c.piece, c.piece);
                for (std::size_t i = 0; i < half.size(); ++i) {
                    half[i] = static_cast<std::byte>((n * 131 + i * 7) & 0xff);
                }
                expected.update(half);
                digest.add(half);
            }
            // Taken twice: the second digest starts afresh, as Sha256's does.
            result = digest.hex_final();
            EXPECT_EQ(digest.hex_final(), Sha256().hex_final());
        }
        EXPECT_EQ(result, expected.hex_final());
    }
}

}  // namespace
}  // namespace vaelora
