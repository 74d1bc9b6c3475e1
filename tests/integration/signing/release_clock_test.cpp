// Wrong clocks on either side of a signed release: a publisher whose clock ran ahead must not lock players
// out of the releases that follow, and a player whose clock is wrong is told so.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "catalogue/remote.hpp"
#include "core/release_signature.hpp"
#include "core/sha256.hpp"
#include "signing_fixture.hpp"

namespace vaelora {
namespace {

using namespace signing_test;
using test::read_file;

// A publisher clock ahead signs a release no launcher takes; once the clock is right the publisher names the
// conflict and, told that its clock is now right, signs a release every launcher takes.
TEST(ReleaseClock, APublisherClockAheadLocksNobodyOutOfTheNextCorrectRelease) {
    for (const long long ahead : {2 * DAY, TEN_YEARS}) {
        SCOPED_TRACE(ahead);
        Fixture f;
        ASSERT_EQ(f.publish_release("1.0").status, 0);
        f.check_and_install();
        const std::string trust_before = read_file(f.trust_file());

        ASSERT_EQ(f.publish_release("2.0", "", ahead).status, 0);
        Json refused = f.call("check_updates");
        EXPECT_TRUE(mentions(refused, "more than a day ahead of this computer's clock")) << refused.dump();
        EXPECT_EQ(read_file(f.trust_file()), trust_before);

        const PublishRun plain = f.publish_release("2.1");
        EXPECT_NE(plain.status, 0);
        EXPECT_NE(plain.output.find("earlier than the publishing time of"), std::string::npos)
            << plain.output;
        EXPECT_NE(plain.output.find("--allow-clock-skew"), std::string::npos) << plain.output;
        EXPECT_EQ(read_file(f.www / PLATFORM / "version.txt"), "2.0\n");

        ASSERT_EQ(f.publish_release("2.1", "--allow-clock-skew").status, 0);
        Json accepted = f.check_and_install();
        EXPECT_EQ(accepted["ok"]["remote_version"], "2.1") << accepted.dump();
        EXPECT_EQ(read_file(f.install / "Game" / "data" / "maps" / "a.dat"), "map of 2.1");
    }
}

// release.sig written by hand with the suite's key: the publisher never signs these times.
void sign_release_times(const Fixture& f, std::uint64_t published_at, std::uint64_t expires_at) {
    const fs::path dir = f.www / PLATFORM;
    const std::string manifest = read_file(dir / "manifest.json");
    Sha256 digest;
    digest.update(std::string_view(manifest));
    const ReleaseStatement statement{std::string(GAME_RELEASE_KIND),
                                     PLATFORM,
                                     "1.0",
                                     digest.hex_final(),
                                     manifest.size(),
                                     published_at,
                                     expires_at};
    std::ofstream(dir / "release.sig", std::ios::trunc)
        << sign_statement(statement, read_file(f.key)).value();
}

TEST(ReleaseClock, AStatementPublishedAfterItExpiresIsRefused) {
    Fixture f;
    ASSERT_EQ(f.publish_release("1.0").status, 0);
    const std::uint64_t now = unix_seconds_now();
    sign_release_times(f, now + 3600, now + 1800);
    Json answer = f.call("check_updates");
    EXPECT_TRUE(mentions(answer, "not before it expires")) << answer.dump();
    EXPECT_TRUE(f.trust_file().empty());
}

// A player's clock ten years off: ahead, the statement looks expired and the message shows both times;
// behind, a statement looks published in the future and is refused the same way, expired or not.
TEST(ReleaseClock, APlayersWrongClockIsNamedInTheRefusal) {
    const struct {
        long long shift;
        const char* reason;
    } cases[] = {
        {TEN_YEARS, "the statement has expired: it expired at "},
        {-TEN_YEARS, "more than a day ahead of this computer's clock, which reads "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shift);
        Fixture f(c.shift);
        ASSERT_EQ(f.publish_release("1.0").status, 0);
        Json answer = f.call("check_updates");
        EXPECT_TRUE(mentions(answer, c.reason)) << answer.dump();
        const std::string year = c.shift > 0 ? "reads 203" : "reads 201";
        EXPECT_TRUE(mentions(answer, year)) << answer.dump();
    }
}

// The rollback record counts only for the key it was made with: one left by a launcher with other keys
// (or forged beside a new build) does not hold this one back, while the same record with this launcher's
// key does.
TEST(ReleaseClock, ARollbackRecordFromAnotherKeyIsIgnored) {
    Fixture f;
    ASSERT_EQ(f.publish_release("1.0").status, 0);
    f.check_and_install();
    const fs::path trust = f.trust_file();
    ASSERT_FALSE(trust.empty());
    const std::string primary = test::read_file(std::string(VAELORA_TEST_RELEASE_KEY_FILE) + ".pub");
    const std::string other = test::read_file(f.other_key.string() + ".pub");
    // Later than the release served, yet before it expires: only the rollback rule can refuse it.
    const std::uint64_t later = unix_seconds_now() + 3600;
    for (const auto& [key, accepted] : {std::pair{other, true}, std::pair{primary, false}}) {
        Json record = {{"published_at", later}, {"key", trim_white_space(key)}};
        std::ofstream(trust, std::ios::trunc) << record.dump();
        Json answer = f.call("check_updates");
        EXPECT_EQ(answer.contains("ok"), accepted) << answer.dump();
        if (!accepted) {
            EXPECT_TRUE(mentions(answer, "published before the one this installation already accepted"))
                << answer.dump();
        }
    }
}

}  // namespace
}  // namespace vaelora
