// The failure classification, the retry policy and the lossy text decoding, as tables.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/failure.hpp"
#include "net/fetch.hpp"

namespace vaelora {
namespace {

using namespace std::chrono_literals;

// The code is tested before the text: time-out, connection and TLS codes settle the kind, and for
// the other codes here a text with `certificate` or `tls` in it makes a TLS error. The order
// matters because a time-out's text can mention a certificate, and a time-out is retried while a
// TLS error is not.
TEST(Classification, CurlFailuresMapToKindsInOrder) {
    struct Case {
        CURLcode code;
        std::string text;
        ErrorKind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {CURLE_OPERATION_TIMEDOUT, "Operation timed out after 30000 milliseconds", ErrorKind::network_timeout,
         "Network timeout"},
        // Time-out is tested first, whatever the text says.
        {CURLE_OPERATION_TIMEDOUT, "Connection timed out after 15000 ms: certificate",
         ErrorKind::network_timeout, "Network timeout"},
        {CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 1: Couldn't connect to server",
         ErrorKind::network_connect,
         "DNS/connection error: Failed to connect to 127.0.0.1 port 1: Couldn't connect to server"},
        {CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: nowhere.invalid", ErrorKind::network_connect,
         "DNS/connection error: Could not resolve host: nowhere.invalid"},
        {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: unable to get local issuer certificate",
         ErrorKind::network_tls,
         "TLS error: SSL certificate problem: unable to get local issuer certificate"},
        // A handshake failure whose text names neither TLS nor a certificate gets a text that does.
        {CURLE_SSL_CONNECT_ERROR, "OpenSSL SSL_connect: SSL_ERROR_SYSCALL", ErrorKind::network_tls,
         "TLS error: TLS handshake failed: OpenSSL SSL_connect: SSL_ERROR_SYSCALL"},
        // The text rule: case-sensitive substrings.
        {CURLE_RECV_ERROR, "peer sent a bad certificate", ErrorKind::network_tls,
         "TLS error: peer sent a bad certificate"},
        {CURLE_RECV_ERROR, "Certificate went away", ErrorKind::network_other,
         "Network error: Certificate went away"},
        {CURLE_SEND_ERROR, "tls alert", ErrorKind::network_tls, "TLS error: tls alert"},
        {CURLE_PARTIAL_FILE, "transfer closed with 10 bytes remaining to read", ErrorKind::network_other,
         "Network error: transfer closed with 10 bytes remaining to read"},
        // No error buffer text: libcurl's generic text stands in.
        {CURLE_GOT_NOTHING, "", ErrorKind::network_other,
         "Network error: Server returned nothing (no headers, no data)"},
        {CURLE_URL_MALFORMAT, "URL rejected: Malformed input to a URL function", ErrorKind::network_other,
         "Network error: URL rejected: Malformed input to a URL function"},
    };
    for (const auto& c : cases) {
        LauncherError error = net::classify_failure(c.code, c.text);
        EXPECT_EQ(error.kind(), c.kind) << c.text;
        EXPECT_EQ(error.message(), c.message);
    }
}

// The address appears in full, port and query included, both in the message and in `data`, so a
// failure can be traced to the exact request. Comparing parsed JSON keeps the line break in the
// literal from counting.
TEST(Classification, StatusErrorKeepsTheUrlAsPassed) {
    auto error = net::status_error(503, "http://127.0.0.1:9/linux/version.txt?x=1");
    EXPECT_EQ(
        error.to_json(),
        Json::parse(
            R"({"code":"NETWORK_STATUS","message":"HTTP 503 for http://127.0.0.1:9/linux/version.txt?x=1",
        "data":{"status":503,"url":"http://127.0.0.1:9/linux/version.txt?x=1"}})"));
}

TEST(Retry, OnlyTransientFailuresAreRetryable) {
    struct Case {
        LauncherError error;
        bool retryable;
    };
    // The rows at 499, 500, 599 and 600 pin both ends of the retryable status range, where an
    // off-by-one would show. A cancellation must be final too: a retry would go on with what was
    // just stopped.
    const std::vector<Case> cases = {
        {LauncherError::network_timeout(), true},
        {LauncherError::network_connect("refused"), true},
        {LauncherError::network_other("reset"), true},
        {LauncherError::network_status(500, "u"), true},
        {LauncherError::network_status(599, "u"), true},
        {LauncherError::network_status(499, "u"), false},
        {LauncherError::network_status(600, "u"), false},
        {LauncherError::network_status(404, "u"), false},
        {LauncherError::network_status(300, "u"), false},
        {LauncherError::network_tls("certificate"), false},
        {LauncherError::io("disk"), false},
        {LauncherError::json("bad"), false},
        {LauncherError::cancelled(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_retryable(c.error), c.retryable) << c.error.message();
    }
}

// At most three calls are made, with 1000 ms before the second and 2000 ms before the third, and
// no wait after the last. With 503, 502, 7 the first two failures are retried and the third call's
// 7 is the result, after 3000 ms of waits in total.
TEST(Retry, AttemptsWaitsAndResult) {
    using Outcome = std::expected<int, LauncherError>;
    struct Case {
        std::string name;
        // One per call, in order. Some rows hold a success beyond the expected last call, so one
        // attempt too many would change the result as well as the count.
        std::vector<Outcome> outcomes;
        std::size_t calls;
        std::vector<std::chrono::milliseconds> waits;
        Outcome result;
    };
    auto timeout = LauncherError::network_timeout();
    auto connect = LauncherError::network_connect("refused");
    // In the row of three 500s the URLs `a`, `b` and `c` tell the failures apart, which shows that
    // the last one is returned and not the first.
    const std::vector<Case> cases = {
        {"first succeeds", {1}, 1, {}, 1},
        {"connect then success", {std::unexpected(connect), 2}, 2, {1000ms}, 2},
        {"three time-outs",
         {std::unexpected(timeout), std::unexpected(timeout), std::unexpected(timeout)},
         3,
         {1000ms, 2000ms},
         std::unexpected(timeout)},
        {"503 502 200",
         {std::unexpected(LauncherError::network_status(503, "u")),
          std::unexpected(LauncherError::network_status(502, "u")), 7},
         3,
         {1000ms, 2000ms},
         7},
        {"404 is final",
         {std::unexpected(LauncherError::network_status(404, "u")), 1},
         1,
         {},
         std::unexpected(LauncherError::network_status(404, "u"))},
        {"the third failure is returned",
         {std::unexpected(LauncherError::network_status(500, "a")),
          std::unexpected(LauncherError::network_status(500, "b")),
          std::unexpected(LauncherError::network_status(500, "c")), 9},
         3,
         {1000ms, 2000ms},
         std::unexpected(LauncherError::network_status(500, "c"))},
        {"TLS is final",
         {std::unexpected(LauncherError::network_tls("certificate")), 1},
         1,
         {},
         std::unexpected(LauncherError::network_tls("certificate"))},
        {"JSON after a retry is final",
         {std::unexpected(connect), std::unexpected(LauncherError::json("bad")), 1},
         2,
         {1000ms},
         std::unexpected(LauncherError::json("bad"))},
    };
    for (const auto& c : cases) {
        std::size_t calls = 0;
        std::vector<std::chrono::milliseconds> waits;
        RetryPolicy policy;
        // Records the waits instead of sleeping; the rest of the policy stays at its defaults, so
        // the table tests those.
        policy.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };
        Outcome result = with_retry(
            "test", [&] { return c.outcomes.at(calls++); }, policy);
        EXPECT_EQ(calls, c.calls) << c.name;
        EXPECT_EQ(waits, c.waits) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
    }
}

// A decoder fed in pieces must hold back an unfinished sequence until the next piece or `finish()`
// settles it. Cut `caf\xC3\xA9` after four bytes and C3 ends the first piece; replaced at once, it
// would give a wrong character although A9 follows.
TEST(LossyUtf8Decoder, PiecesDecodeAsTheWholeWhereverTheyBreak) {
    // The second literal is split after `\xFF` because the `b` would otherwise be read as one more
    // hex digit.
    const std::vector<std::string> texts = {
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE",  // well formed, one to four bytes
        "a\xFF"
        "b\xC0\xAF",                     // invalid and over-long bytes
        "\xE2\x82z\xE2\x82",             // truncated inside and at the end
        "\xED\xA0\x80\xF4\x90\x80\x80",  // surrogate, above U+10FFFF
        "\x80\xBF\xF0\x9F\x8E",          // stray continuations, truncated four-byte sequence
    };
    for (const auto& text : texts) {
        const std::string whole = decode_utf8_lossy(text);
        // Runs up to and including `size()`, so an empty first and an empty second piece are
        // tested too.
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            LossyUtf8Decoder decoder;
            // The piece is a temporary, gone by the next call, so bytes held back have to be kept
            // in the decoder itself.
            std::string out = decoder.feed(text.substr(0, cut));
            out += decoder.feed(text.substr(cut));
            EXPECT_EQ(out + decoder.finish(), whole) << "cut at " << cut;
        }
        // Byte by byte, a four-byte sequence is spread over four calls, which a single cut cannot
        // do; the held state must last across several feeds.
        LossyUtf8Decoder decoder;
        std::string out;
        for (char byte : text) {
            out += decoder.feed(std::string_view(&byte, 1));
        }
        EXPECT_EQ(out + decoder.finish(), whole);
    }
}

}  // namespace
}  // namespace vaelora
