// Replacing a lost or leaked release key without a new launcher build: a backup key the launcher was built
// with signs a rotation (vaelora-publish rotate-key), and from then on the launcher trusts only the keys it
// names, for game releases and for its own updates alike.

#include <gtest/gtest.h>

#include <string>

#include "signing_fixture.hpp"

namespace vaelora {
namespace {

using namespace signing_test;
using test::read_file;

TEST(KeyRotation, AfterTheBackupRevokesThePrimaryOnlyTheNewKeysSign) {
    Fixture f;
    const fs::path primary = f.key;
    ASSERT_EQ(f.publish_release("1.0").status, 0);
    f.check_and_install();

    // The primary leaked: the backup names itself and a fresh key as the new set.
    const fs::path fresh_key = f.tmp.path() / "fresh-key";
    ASSERT_EQ(publish("keygen --out " + fresh_key.string()), 0);
    const PublishRun rotated =
        publish_run("rotate-key --out " + f.www.string() + " --signing-key " + f.backup_key.string() +
                    " --new-keys " + f.backup_key.string() + ".pub," + fresh_key.string() + ".pub");
    ASSERT_EQ(rotated.status, 0) << rotated.output;

    // What the leaked key signs later is refused, game release and launcher update alike.
    ASSERT_EQ(f.publish_release("2.0").status, 0);
    Json refused = f.call("check_updates");
    EXPECT_TRUE(mentions(refused, "a key this launcher no longer trusts")) << refused.dump();
    const fs::path installer = test::test_program("fake_installer");
    const std::string update_args = "--out " + f.www.string() + " --installer " + installer.string() +
                                    " --installer-version 9.0 --base-url " + f.nginx->http_url();
    ASSERT_EQ(publish(update_args + " --signing-key " + f.key.string()), 0);
    Json update_refused = f.call("check_launcher_update");
    EXPECT_TRUE(mentions(update_refused, "a key this launcher no longer trusts")) << update_refused.dump();

    // The new key's statements are taken; its rotation stays in force when the server drops keys.sig.
    f.key = fresh_key;
    ASSERT_EQ(f.publish_release("2.1").status, 0);
    Json accepted = f.check_and_install();
    EXPECT_EQ(accepted["ok"]["remote_version"], "2.1") << accepted.dump();
    ASSERT_EQ(publish(update_args + " --signing-key " + fresh_key.string()), 0);
    Json offered = f.call("check_launcher_update");
    ASSERT_TRUE(offered.contains("ok") && offered["ok"].is_object()) << offered.dump();
    EXPECT_EQ(offered["ok"]["version"], "9.0");

    // The publisher will not extend the chain with a key the last rotation dropped.
    const PublishRun by_revoked =
        publish_run("rotate-key --out " + f.www.string() + " --signing-key " + primary.string() +
                    " --new-keys " + fresh_key.string() + ".pub");
    EXPECT_NE(by_revoked.status, 0);
    EXPECT_NE(by_revoked.output.find("not in the key set the last rotation"), std::string::npos)
        << by_revoked.output;

    // Whoever holds the leaked key cannot fork the chain either: a rotation of their own, valid from the
    // built-in keys, departs from the one this installation follows.
    const fs::path fork = f.tmp.path() / "fork";
    fs::create_directories(fork);
    ASSERT_EQ(publish("rotate-key --out " + fork.string() + " --signing-key " + primary.string() +
                      " --new-keys " + f.other_key.string() + ".pub"),
              0);
    fs::copy_file(fork / "keys.sig", f.www / "keys.sig", fs::copy_options::overwrite_existing);
    Json forked = f.call("check_updates");
    EXPECT_TRUE(mentions(forked, "departs from the key rotations this installation already follows"))
        << forked.dump();

    fs::remove(f.www / "keys.sig");
    f.key = primary;
    ASSERT_EQ(f.publish_release("2.2").status, 0);
    Json still_refused = f.call("check_updates");
    EXPECT_TRUE(mentions(still_refused, "a key this launcher no longer trusts")) << still_refused.dump();
}

TEST(KeyRotation, ARotationSignedByAnUntrustedKeyIsRefused) {
    Fixture f;
    ASSERT_EQ(f.publish_release("1.0").status, 0);
    f.check_and_install();
    ASSERT_EQ(publish("rotate-key --out " + f.www.string() + " --signing-key " + f.other_key.string() +
                      " --new-keys " + f.other_key.string() + ".pub"),
              0);
    const auto before = snapshot(f.install);
    f.key = f.other_key;
    ASSERT_EQ(f.publish_release("6.6.6").status, 0);

    for (const char* command : {"check_updates", "check_launcher_update"}) {
        Json answer = f.call(command);
        EXPECT_EQ(answer["error"]["code"], "NETWORK_OTHER") << answer.dump();
        EXPECT_TRUE(
            mentions(answer, "key rotation 1 of 1 is not signed with a release key this launcher trusts"))
            << answer.dump();
    }
    EXPECT_EQ(snapshot(f.install), before);
}

}  // namespace
}  // namespace vaelora
