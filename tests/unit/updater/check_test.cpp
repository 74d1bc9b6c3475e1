/*
 * Exercises the check for a newer launcher against a local HTTP server that plays back scripted
 * answers. A Check owns the server and the list of recorded waits, and its run method scripts the
 * descriptor path, then calls check_launcher_update as version 1.0.0. The tests then look at three
 * things together: the result, the number of requests the server saw and the waits between them.
 * That is how they tell a final failure from one that was retried.
 */
#include <gtest/gtest.h>

#include "core/build_config.hpp"
#include "support/loopback_server.hpp"
#include "updater/launcher_update.hpp"

namespace vaelora {
namespace {

using std::chrono::milliseconds;

// The total time-out bounds a request, so a server that stops answering fails the test instead of
// hanging it.
net::HttpClient make_client() {
    net::ClientOptions options;
    options.total_timeout = std::chrono::seconds(30);
    return net::HttpClient::build(options).value();
}

// The version is pasted in without escaping, so it must hold no quote or backslash.
std::string descriptor(const std::string& version) {
    return R"({"version":")" + version +
           R"(","installer_url":"https://cdn.example/Setup.exe","installer_sha256":"ab","released_at":"2026-03-01"})";
}

// Runs the check against the server's descriptor path, recording the waits instead of sleeping them.
struct Check {
    // A fresh server per Check keeps the request counts of different cases apart.
    test::LoopbackServer server;
    std::vector<milliseconds> waits;
    // Has to equal the path the check builds from the base URL, including the platform's name, or
    // the request would miss the script.
    const std::string path = "/launcher-updates/" + std::string(OS_NAME) + "/latest.json";

    std::expected<std::optional<LauncherUpdate>, LauncherError> run(std::vector<test::Response> script) {
        server.script(path, std::move(script));
        RetryPolicy policy;
        // The lambda holds this, which is fine because the policy lives no longer than this call.
        policy.sleep = [this](milliseconds wait) { waits.push_back(wait); };
        return check_launcher_update(make_client(), server.base_url(), "1.0.0", policy);
    }
};

TEST(CheckLauncherUpdate, OffersOnlyALaterVersion) {
    struct Case {
        const char* version;
        bool offered;
    };
    for (const auto& c : std::vector<Case>{{"1.0.1", true},
                                           {"v1.1", true},
                                           {"2", true},
                                           {"1.0.0", false},
                                           {"v1.0.0", false},
                                           {"1.0", false},
                                           {"0.9.9", false}}) {
        SCOPED_TRACE(c.version);
        Check check;
        auto result = check.run({test::Response::text(200, descriptor(c.version))});
        ASSERT_TRUE(result) << result.error().message();
        // The result has two layers: the outer one says whether the check worked, the inner one
        // whether there is something to offer. An up-to-date launcher is a success with an empty
        // inner value.
        ASSERT_EQ(result->has_value(), c.offered);
        if (c.offered) {
            EXPECT_EQ(**result, (LauncherUpdate{c.version, "https://cdn.example/Setup.exe", "ab",
                                                "2026-03-01", std::nullopt}));
        }
        EXPECT_EQ(check.server.request_count(check.path), 1U);
    }
}

TEST(CheckLauncherUpdate, NoDescriptorMeansNoUpdateWithoutRetrying) {
    Check check;
    auto result = check.run({test::Response::text(404, "not here")});
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(check.server.request_count(check.path), 1U);
    EXPECT_TRUE(check.waits.empty());
}

TEST(CheckLauncherUpdate, ServerErrorsAreRetriedThenReported) {
    Check check;
    auto result = check.run({test::Response::text(503, "busy")});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), LauncherError::network_status(503, check.server.url(check.path)));
    EXPECT_EQ(check.server.request_count(check.path), 3U);
    // Three attempts have two gaps between them, so there are two waits, the second twice the
    // first, and none after the last attempt.
    EXPECT_EQ(check.waits, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000)}));

    // One failure followed by a good answer ends the retries at the second request, and the
    // earlier 503 leaves no trace in the result.
    Check recovering;
    auto later =
        recovering.run({test::Response::text(503, "busy"), test::Response::text(200, descriptor("1.1"))});
    ASSERT_TRUE(later);
    ASSERT_TRUE(later->has_value());
    EXPECT_EQ(recovering.server.request_count(recovering.path), 2U);
}

TEST(CheckLauncherUpdate, OtherStatusesFailAtOnce) {
    Check check;
    auto result = check.run({test::Response::text(403, "no")});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), LauncherError::network_status(403, check.server.url(check.path)));
    EXPECT_EQ(check.server.request_count(check.path), 1U);
}

TEST(CheckLauncherUpdate, AMalformedDescriptorIsAJsonError) {
    // In order: a required field is absent, more text follows the object, a key is repeated, and
    // the body is not JSON. Each is reported after one request, since a bad descriptor is not
    // retried.
    const std::vector<std::string> bad = {
        R"({"version":"2","installer_url":"u","installer_sha256":"ab"})",
        descriptor("2") + " {}",
        R"({"version":"2","version":"3","installer_url":"u","installer_sha256":"ab","released_at":"r"})",
        "<html>maintenance</html>",
    };
    for (const auto& body : bad) {
        SCOPED_TRACE(body);
        Check check;
        auto result = check.run({test::Response::text(200, body)});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), ErrorKind::json);
        EXPECT_EQ(check.server.request_count(check.path), 1U);
    }
    // Relies on the entry without released_at staying first in the list.
    Check missing_release;
    auto result = missing_release.run({test::Response::text(200, bad[0])});
    EXPECT_EQ(result.error().message(), "JSON parse error: missing field `released_at`");
}

// The descriptor with a key the record does not have, whose value is `value`.
std::string descriptor_with(const std::string& value) {
    // The value goes in as raw JSON, so a string must bring its own quotes. The pad key comes
    // first, which puts its value at a fixed column.
    return R"({"pad":)" + value +
           R"(,"version":"2","installer_url":"u","installer_sha256":"ab","released_at":"r"})";
}

TEST(CheckLauncherUpdate, AnOversizedOrTooDeeplyNestedDescriptorIsRefused) {
    // The frame already counts the two quotes of the empty string, so padding with the limit minus
    // its size lands exactly on the limit.
    const std::string frame = descriptor_with(R"("")");
    const std::string at_limit =
        descriptor_with('"' + std::string(MAX_LAUNCHER_UPDATE_BYTES - frame.size(), 'p') + '"');
    ASSERT_EQ(at_limit.size(), MAX_LAUNCHER_UPDATE_BYTES);
    Check fits;
    auto read = fits.run({test::Response::text(200, at_limit)});
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_TRUE(read->has_value());

    // Too large is a failure of the transfer, and final: every attempt would get the same body.
    Check large;
    // A trailing space is harmless to JSON, so size alone can be the reason for this refusal.
    auto refused = large.run({test::Response::text(200, at_limit + " ")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), LauncherError::network_other("latest.json is larger than 1 MiB"));
    EXPECT_EQ(large.server.request_count(large.path), 1U);

    // The top level counts as one: 63 levels in the ignored key make 64 in all.
    Check deep_enough;
    read = deep_enough.run(
        {test::Response::text(200, descriptor_with(std::string(63, '[') + std::string(63, ']')))});
    ASSERT_TRUE(read.has_value()) << read.error().message();
    Check too_deep;
    refused = too_deep.run({test::Response::text(200, descriptor_with(std::string(100'000, '[')))});
    ASSERT_FALSE(refused);
    // The text {"pad": takes seven columns and its brace is level 1, so the 63rd bracket, at
    // column 70, reaches level 64. The next one, at column 71, is one too deep, and the reported
    // column is the one after it. The brackets are never closed, yet the error is about depth, so
    // parsing stopped there.
    EXPECT_EQ(refused.error(), LauncherError::json("nesting deeper than 64 levels at line 1, column 72"));
    EXPECT_EQ(too_deep.server.request_count(too_deep.path), 1U);
}

}  // namespace
}  // namespace vaelora
