#include <gtest/gtest.h>

#include <string>

#include "core/release_signature.hpp"

namespace vaelora {
namespace {

TEST(Base64, RoundTripsAndTakesOnlyTheCanonicalForm) {
    for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                     std::string("\0\xff\x10", 3)}) {
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    }
    for (const char* bad : {"Zm9v ", "Zm9", "Zg=a", "Z===", "Zh==", "Zm9v\n", "Zm-v"}) {
        EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
    }
}

struct Signed {
    SigningKeyPair key = generate_signing_key().value();
    ReleaseStatement statement{std::string(GAME_RELEASE_KIND), "linux", "1.0",
                               std::string(64, 'a'),           1000,    2000};
    Json file = parse_strict(sign_statement(statement, key.private_pem).value()).value();

    [[nodiscard]] std::expected<ReleaseStatement, LauncherError> open(const Json& document,
                                                                      std::uint64_t now = 1500) const {
        return open_statement(document.dump(), {key.public_text, GAME_RELEASE_KIND, "linux", now});
    }
};

TEST(ReleaseStatement, OpensOnlyWhatTheKeySignedForThisPlatformKindAndTime) {
    Signed s;
    EXPECT_EQ(s.open(s.file), s.statement);
    EXPECT_EQ(public_text_of(s.key.private_pem), s.key.public_text);

    // A statement whose text was changed after signing, e.g. to extend its expiry, is refused.
    Json extended = s.file;
    std::string text = extended["statement"];
    text.replace(text.find("2000"), 4, "9000");
    extended["statement"] = text;

    Signed other;
    const struct {
        const char* name;
        std::expected<ReleaseStatement, LauncherError> result;
        std::string reason;
    } refused[] = {
        {"text changed", s.open(extended), "not signed with this launcher's release key"},
        {"another key", other.open(s.file), "not signed with this launcher's release key"},
        {"expired", s.open(s.file, 2000), "has expired"},
        {"other platform",
         open_statement(s.file.dump(), {s.key.public_text, GAME_RELEASE_KIND, "windows", 1500}),
         "for the platform \"linux\""},
        {"other kind",
         open_statement(s.file.dump(), {s.key.public_text, LAUNCHER_UPDATE_KIND, "linux", 1500}),
         "not a launcher-update"},
    };
    for (const auto& c : refused) {
        ASSERT_FALSE(c.result.has_value()) << c.name;
        EXPECT_EQ(c.result.error().kind(), ErrorKind::network_other) << c.name;
        EXPECT_NE(c.result.error().message().find(c.reason), std::string::npos) << c.result.error().message();
    }

    Json bad_signature = s.file;
    bad_signature["signature"] = "AAAA";
    EXPECT_EQ(s.open(bad_signature).error().kind(), ErrorKind::json);
    EXPECT_EQ(s.open(Json::object()).error().kind(), ErrorKind::json);
}

}  // namespace
}  // namespace vaelora
