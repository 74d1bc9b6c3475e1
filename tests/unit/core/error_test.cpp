/*
 * Pins what LauncherError shows to its callers. A table holds one error from each factory function
 * it covers, with the code, message and details expected of it, and a single loop compares both
 * the accessors and the JSON form with that row. A second test starts from a std::error_code
 * instead and checks the message built from it.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"

namespace vaelora {
namespace {

struct ErrorCase {
    LauncherError error;
    const char* code;
    const char* message;
    // A nullptr here becomes a JSON null. Errors without details must still write a data member
    // holding null; leaving it out would fail the check for three members.
    Json data;
};

TEST(LauncherError, EveryKindHasItsCodeMessageAndDetails) {
    const std::vector<ErrorCase> cases = {
        {LauncherError::network_timeout(), "NETWORK_TIMEOUT", "Network timeout", nullptr},
        {LauncherError::network_connect("refused"), "NETWORK_CONNECT", "DNS/connection error: refused",
         nullptr},
        {LauncherError::network_tls("bad cert"), "NETWORK_TLS", "TLS error: bad cert", nullptr},
        {LauncherError::network_status(503, "https://x/v.txt"),
         "NETWORK_STATUS",
         "HTTP 503 for https://x/v.txt",
         {{"status", 503}, {"url", "https://x/v.txt"}}},
        {LauncherError::network_other("reset"), "NETWORK_OTHER", "Network error: reset", nullptr},
        {LauncherError::io("denied"), "IO", "IO error: denied", nullptr},
        {LauncherError::json("eof at line 1, column 2"), "JSON", "JSON parse error: eof at line 1, column 2",
         nullptr},
        {LauncherError::hash_mismatch("a/b.pak", "AB", "cd"),
         "HASH_MISMATCH",
         "Hash mismatch for a/b.pak",
         {{"path", "a/b.pak"}, {"expected", "AB"}, {"got", "cd"}}},
        {LauncherError::cancelled(), "CANCELLED", "Task cancelled", nullptr},
        {LauncherError::game_not_found("/g/Vaelora"),
         "GAME_NOT_FOUND",
         "Game executable not found: /g/Vaelora",
         {{"path", "/g/Vaelora"}}},
        {LauncherError::game_already_running(), "GAME_ALREADY_RUNNING", "Game already running", nullptr},
        {LauncherError::download_in_progress(), "DOWNLOAD_IN_PROGRESS", "Download already in progress",
         nullptr},
        {LauncherError::download_failures(3, "HTTP 404 for u"),
         "DOWNLOAD_FAILURES",
         "3 file(s) failed: HTTP 404 for u",
         {{"count", 3}, {"first", "HTTP 404 for u"}}},
        {LauncherError::other("Failed to open"), "OTHER", "Failed to open", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.message(), c.message);
        const Json json = c.error.to_json();
        // This has to be an ASSERT: the iterator below is advanced twice, and with fewer than
        // three members it would run past the end.
        ASSERT_EQ(json.size(), 3U);
        auto it = json.begin();
        // Walking the members pins their order, code, message, data, which the lookups by name
        // further down would not notice.
        EXPECT_EQ(it.key(), "code");
        EXPECT_EQ((++it).key(), "message");
        EXPECT_EQ((++it).key(), "data");
        EXPECT_EQ(json["code"], c.code);
        EXPECT_EQ(json["message"], c.message);
        EXPECT_EQ(json["data"], c.data);
    }
}

TEST(LauncherError, IoFailureCarriesTheSystemTextAndNumber) {
    // The generic category uses errno values, so permission_denied is 13 (EACCES). The words
    // before the number are the C++ library's own, so the expected text holds where it spells them
    // this way.
    auto e = LauncherError::from_io(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(e.kind(), ErrorKind::io);
    EXPECT_EQ(e.message(), "IO error: Permission denied (os error 13)");
}

}  // namespace
}  // namespace vaelora
