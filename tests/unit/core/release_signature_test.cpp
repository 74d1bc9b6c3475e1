/*
 * Follows a release statement from signing to the decision to accept it, after checking the base64
 * coding on its own. Statements are signed with keys generated in the test, then opened against
 * trusted and revoked keys, an expected kind and platform, the current time and the time of a
 * release accepted earlier. The times are passed in and not read from a clock, so results do not
 * depend on when the tests run. A file that cannot be read as a signed statement gives the json
 * kind; one that reads but is not acceptable gives network_other, with the reason in its message.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/release_signature.hpp"

namespace vaelora {
namespace {

TEST(Base64, RoundTripsAndTakesOnlyTheCanonicalForm) {
    // Lengths 0 to 3 cover each amount of padding: none, two signs, one sign, none. The last
    // string is given its length because it starts with a nul, which would otherwise end it at
    // once.
    for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                     std::string("\0\xff\x10", 3)}) {
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    }
    // Each text breaks one rule: stray whitespace, a length that is no multiple of four, misplaced
    // or excess padding, or the URL alphabet's "-". "Zh==" differs from "Zg==" only in bits that
    // padding discards, so a lax decoder would read both as "f"; only the second is canonical.
    for (const char* bad : {"Zm9v ", "Zm9", "Zg=a", "Z===", "Zh==", "Zm9v\n", "Zm-v"}) {
        EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
    }
}

// A statement published at 1000 and expiring at 2000, signed by the one trusted key. The member
// order matters: trusted needs key, and file needs both statement and key.
struct Signed {
    SigningKeyPair key = generate_signing_key().value();
    TrustedKeys trusted{{key.public_text}, {}};
    ReleaseStatement statement{
        std::string(GAME_RELEASE_KIND), "linux", "1.0", std::string(64, 'a'), 300, 1000, 2000};
    Json file = parse_strict(sign_statement(statement, key.private_pem).value()).value();

    // The default time of 1500 lies inside the statement's life, and accepted_at of 0 stands for
    // no earlier release. Each statement that opens must also name the key that signed it, so
    // callers comparing only the statement still have that checked.
    [[nodiscard]] std::expected<ReleaseStatement, LauncherError> open(const Json& document,
                                                                      std::uint64_t now = 1500,
                                                                      std::uint64_t accepted_at = 0) const {
        auto opened =
            open_statement(document.dump(), {trusted, GAME_RELEASE_KIND, "linux", now, accepted_at});
        if (!opened) {
            return std::unexpected(opened.error());
        }
        EXPECT_EQ(opened->key, key.public_text);
        return opened->statement;
    }
};

TEST(ReleaseStatement, OpensOnlyWhatTheKeySignedForThisPlatformKindAndTime) {
    Signed s;
    EXPECT_EQ(s.open(s.file), s.statement);
    EXPECT_EQ(public_text_of(s.key.private_pem), s.key.public_text);

    // A statement whose text was changed after signing, e.g. to extend its expiry, is refused.
    Json extended = s.file;
    std::string text = extended["statement"];
    // Both numbers have four digits and the text stays well-formed, so the signature, still that
    // of the old text, is the only thing that no longer fits.
    text.replace(text.find("2000"), 4, "9000");
    extended["statement"] = text;

    // open_statement's result as the statement alone, for the table below.
    const auto statement_of = [](std::expected<OpenedStatement, LauncherError> opened)
        -> std::expected<ReleaseStatement, LauncherError> {
        if (!opened) {
            return std::unexpected(opened.error());
        }
        return opened->statement;
    };
    Signed other;
    // The first key of the set was revoked by a rotation; the second is the one trusted now.
    const TrustedKeys rotated{{other.key.public_text}, {s.key.public_text}};
    // Expiry is exclusive: at 2000 the statement is already refused, and 2000 seconds after the
    // epoch is 00:33:20. A revoked key gets its own message, different from that for an unknown
    // key. In the platform and kind rows the signature is good and only the caller's expectation
    // differs.
    const struct {
        const char* name;
        std::expected<ReleaseStatement, LauncherError> result;
        std::string reason;
    } refused[] = {
        {"text changed", s.open(extended), "not signed with a release key this launcher trusts"},
        {"another key", other.open(s.file), "not signed with a release key this launcher trusts"},
        {"expired", s.open(s.file, 2000), "it expired at 1970-01-01 00:33:20 UTC"},
        {"revoked key",
         statement_of(open_statement(s.file.dump(), {rotated, GAME_RELEASE_KIND, "linux", 1500})),
         "a key this launcher no longer trusts"},
        {"other platform",
         statement_of(open_statement(s.file.dump(), {s.trusted, GAME_RELEASE_KIND, "windows", 1500})),
         "for the platform \"linux\""},
        {"other kind",
         statement_of(open_statement(s.file.dump(), {s.trusted, LAUNCHER_UPDATE_KIND, "linux", 1500})),
         "not a launcher-update"},
    };
    for (const auto& c : refused) {
        ASSERT_FALSE(c.result.has_value()) << c.name;
        EXPECT_EQ(c.result.error().kind(), ErrorKind::network_other) << c.name;
        EXPECT_NE(c.result.error().message().find(c.reason), std::string::npos) << c.result.error().message();
    }

    // "AAAA" is canonical base64 but holds just three bytes, so the encoding itself is not what is
    // wrong with this signature.
    Json bad_signature = s.file;
    bad_signature["signature"] = "AAAA";
    EXPECT_EQ(s.open(bad_signature).error().kind(), ErrorKind::json);
    EXPECT_EQ(s.open(Json::object()).error().kind(), ErrorKind::json);
}

}  // namespace
}  // namespace vaelora

namespace vaelora {
namespace {

// Statements whose times cannot all hold: published after expiry, published further ahead of the clock than
// the margin allows (a publisher's clock ahead, or this one behind), expired by the clock or by a release
// accepted earlier (a clock behind).
TEST(ReleaseStatement, TimesThatCannotHoldAreRefusedNamingBothClocks) {
    constexpr std::uint64_t DAY = 24 * 60 * 60;
    constexpr std::uint64_t NOW = 1'800'000'000;  // 2027-01-15 08:00:00 UTC
    // The margin is a day: NOW + DAY - 1 passes and NOW + 2 * DAY does not. The row published
    // after its expiry has also expired by the clock, yet must be refused for the order of its
    // times, so that check comes first. In the last row the clock alone would accept the
    // statement, as it expires at NOW + DAY; the accepted_at of NOW + 2 * DAY shows that the clock
    // is behind and the statement is over.
    const struct {
        const char* name;
        std::uint64_t published_at;
        std::uint64_t expires_at;
        std::uint64_t accepted_at;
        const char* reason;  // empty: accepted
    } cases[] = {
        {"published a minute ago", NOW - 60, NOW + 30 * DAY, 0, ""},
        {"publisher's clock a few hours ahead", NOW + DAY - 1, NOW + 30 * DAY, 0, ""},
        {"publisher's clock two days ahead", NOW + 2 * DAY, NOW + 32 * DAY, 0,
         "more than a day ahead of this computer's clock, which reads 2027-01-15 08:00:00 UTC"},
        {"the largest time", UINT64_MAX - 1, UINT64_MAX, 0, "past the year 2200"},
        {"published after it expires", NOW - 60, NOW - 120, 0, "not before it expires"},
        {"expired by the clock", NOW - 31 * DAY, NOW - DAY, 0, "and this computer's clock reads 2027-01-15"},
        {"expired before a release accepted earlier", NOW - 40 * DAY, NOW + DAY, NOW + 2 * DAY,
         "this computer's clock, which reads 2027-01-15 08:00:00 UTC, is behind"},
    };
    SigningKeyPair key = generate_signing_key().value();
    const TrustedKeys trusted{{key.public_text}, {}};
    for (const auto& c : cases) {
        ReleaseStatement statement{std::string(GAME_RELEASE_KIND),
                                   "linux",
                                   "1.0",
                                   std::string(64, 'a'),
                                   10,
                                   c.published_at,
                                   c.expires_at};
        const std::string file = sign_statement(statement, key.private_pem).value();
        auto opened = open_statement(file, {trusted, GAME_RELEASE_KIND, "linux", NOW, c.accepted_at});
        // Wrapped in a string_view to test the text; the const char* itself is not null in any
        // row.
        if (std::string_view(c.reason).empty()) {
            EXPECT_TRUE(opened.has_value()) << c.name << ": " << opened.error().message();
            continue;
        }
        ASSERT_FALSE(opened.has_value()) << c.name;
        EXPECT_EQ(opened.error().kind(), ErrorKind::network_other) << c.name;
        EXPECT_NE(opened.error().message().find(c.reason), std::string::npos)
            << c.name << ": " << opened.error().message();
    }
}

TEST(ReleaseKeys, TheBuildSettingsListReadsAnySeparatorOnce) {
    // Commas, semicolons and whitespace all separate, empty pieces vanish, and a repeated key
    // keeps only its first place: the second "a" here adds nothing.
    EXPECT_EQ(split_key_list(" a,b;c \n a,,"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(split_key_list("").empty());
}

}  // namespace
}  // namespace vaelora
