// The libcurl client and the retrying fetch against the scriptable loopback server.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/fetch.hpp"
#include "net/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/paths.hpp"
#include "support/test_tls.hpp"

namespace vaelora {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::Response;

// Records the order of calls and the body.
class RecordingSink : public net::BodySink {
  public:
    // The call is noted before the refusal is returned, so a sink that refuses still shows which
    // status it was offered.
    std::expected<void, LauncherError> on_response(unsigned status) override {
        calls.push_back("response " + std::to_string(status));
        if (refuse_response) {
            return std::unexpected(*refuse_response);
        }
        return {};
    }
    std::expected<void, LauncherError> on_data(std::span<const std::byte> piece) override {
        // A run of pieces is noted as one "data", because how a body is split depends on the
        // transport. Tests can then compare `calls` exactly, while `pieces` keeps the raw count.
        if (calls.empty() || calls.back() != "data") {
            calls.push_back("data");
        }
        ++pieces;
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
    }

    std::vector<std::string> calls;
    std::string body;
    std::size_t pieces = 0;
    // When set, every on_response call returns a copy of this error, which lets a test abort a
    // transfer before its body is read.
    std::optional<LauncherError> refuse_response;
};

// Lets a test change one field inside the call to client_with and leave the others at their
// defaults. `set` gets the options by reference and returns nothing that is used.
template <class Set>
net::ClientOptions options(Set set) {
    net::ClientOptions o;
    set(o);
    return o;
}

// 1024 bytes is ample for the short bodies fetched with it, so the limit plays no part in those
// tests.
const DocumentLimit SMALL{"the document", 1024};

// For options that build must accept, since the result is dereferenced. Tests of options it must
// refuse call HttpClient::build themselves. EXPECT is used because gtest's ASSERT macros need a
// function returning void.
net::HttpClient client_with(net::ClientOptions options = {}) {
    auto client = net::HttpClient::build(options);
    EXPECT_TRUE(client.has_value());
    return *client;
}

TEST(HttpClient, StreamsTheFinalResponseAfterRedirects) {
    LoopbackServer server;
    // 300 KiB is more than libcurl hands over in one call at its default buffer size, so the body
    // has to be put together from several on_data calls.
    std::string big(300 * 1024, 'x');
    server.serve("/file", Response::text(200, big));
    server.serve("/moved", Response::redirect(302, "/file"));
    server.serve("/empty", Response::text(204, ""));
    server.serve("/missing", Response::text(404, "gone"));
    auto client = client_with();

    struct Case {
        std::string path;
        unsigned status;
        std::string body;
    };
    // The redirect case also checks that the sink hears nothing of the 302: `calls` must start
    // with the final status, and the body must be the target's.
    for (const Case& c :
         std::vector<Case>{{"/moved", 200, big}, {"/empty", 204, ""}, {"/missing", 404, "gone"}}) {
        RecordingSink sink;
        auto status = client.get(server.url(c.path), std::nullopt, sink);
        // A 404 counts as success here: the client reports any final status with its body, and it
        // is the fetch functions that turn a status into an error.
        ASSERT_TRUE(status.has_value()) << c.path << ": " << status.error().message();
        EXPECT_EQ(*status, c.status);
        EXPECT_EQ(sink.body, c.body);
        std::vector<std::string> expected = {"response " + std::to_string(c.status)};
        // An empty body must lead to no on_data call at all, not to one with an empty piece.
        if (!c.body.empty()) {
            expected.push_back("data");
        }
        EXPECT_EQ(sink.calls, expected) << c.path;
    }
}

TEST(HttpClient, SendsTheOneAddedHeaderAndReusesConnections) {
    LoopbackServer server;
    server.serve("/f", Response::text(200, "abc"));
    auto client = client_with();
    RecordingSink first;
    ASSERT_TRUE(client.get(server.url("/f"), net::Header{"Range", "bytes=1-"}, first));
    // A copied client shares the connection pool of its source. The second request goes through
    // the copy, so the equal connection numbers below prove both the sharing and the reuse.
    net::HttpClient copy = client;
    RecordingSink second;
    ASSERT_TRUE(copy.get(server.url("/f"), std::nullopt, second));

    auto requests = server.requests("/f");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("range"), "bytes=1-");
    // The added header belongs to a single call. If it stayed on the reused handle, the second
    // request would carry the first one's Range.
    EXPECT_FALSE(requests[1].header("range").has_value());
    EXPECT_EQ(requests[0].connection, requests[1].connection);
}

TEST(Fetch, OnlyDocumentsThatMayBeLargeAskForCompressionAndConditionsReachTheServer) {
    LoopbackServer server;
    server.serve("/doc", Response::text(200, "text"));
    server.serve("/tiny", Response::text(200, "2.0"));
    Response not_modified = Response::text(304, "");
    not_modified.headers.emplace_back("ETag", "\"v2\"");
    server.serve("/cond", not_modified);
    server.serve("/data", Response::text(200, "bytes"));
    auto client = client_with();

    // One byte above SMALL_DOCUMENT_BYTES is the lowest limit that asks for gzip. The /tiny
    // request below uses exactly SMALL_DOCUMENT_BYTES and must not ask, so the two pin down both
    // sides of the boundary.
    const DocumentLimit may_be_large{"the document", SMALL_DOCUMENT_BYTES + 1};
    ASSERT_EQ(fetch_text(client, server.url("/doc"), may_be_large).value(), "text");
    ASSERT_TRUE(http_get(client, server.url("/doc"), may_be_large).has_value());
    ASSERT_EQ(
        fetch_text(client, server.url("/tiny"), DocumentLimit{"version.txt", SMALL_DOCUMENT_BYTES}).value(),
        "2.0");
    // The `true` in the request says that the caller accepts a 304. The result is then a success
    // carrying the status and headers, and the reader is not run.
    auto head = fetch_streamed(
        client, server.url("/cond"),
        StreamedRequest{{net::Header{"If-None-Match", "\"v1\""}, net::Header{"If-Modified-Since", "then"}},
                        true},
        [](const ResponseHead&, const NextPiece&) -> std::expected<void, LauncherError> {
            ADD_FAILURE() << "a 304 has no body to read";
            return {};
        });
    ASSERT_TRUE(head.has_value()) << head.error().message();
    EXPECT_EQ(head->status, 304u);
    EXPECT_EQ(head->header("etag"), "\"v2\"");
    // Without the caller's word a 304 is a status like any other.
    auto refused = fetch_streamed(client, server.url("/cond"),
                                  [](const NextPiece&) { return std::expected<void, LauncherError>{}; });
    EXPECT_EQ(refused.error().kind(), ErrorKind::network_status);
    RecordingSink sink;
    ASSERT_TRUE(client.get(server.url("/data"), std::nullopt, sink));

    // Covers two requests, one from fetch_text and one from http_get, since both choose
    // compression by the document's limit.
    for (const auto& request : server.requests("/doc")) {
        EXPECT_EQ(request.header("accept-encoding"), "gzip");
    }
    // A few bytes cannot repay the header.
    EXPECT_FALSE(server.requests("/tiny").at(0).header("accept-encoding").has_value());
    const auto conditional = server.requests("/cond");
    // The first entry is the request with conditions and the second is the refused one without
    // them, so the header checks below look at index 0.
    ASSERT_EQ(conditional.size(), 2u);
    EXPECT_EQ(conditional[0].header("if-none-match"), "\"v1\"");
    EXPECT_EQ(conditional[0].header("if-modified-since"), "then");
    EXPECT_EQ(conditional[0].header("accept-encoding"), "gzip");
    // HttpClient::get asks for no compression of its own accord; the header comes from the fetch
    // functions above it.
    EXPECT_FALSE(server.requests("/data").at(0).header("accept-encoding").has_value());
    // libcurl's "Accept: */*" says nothing its absence does not: no request carries it.
    for (const char* path : {"/doc", "/tiny", "/cond", "/data"}) {
        for (const auto& request : server.requests(path)) {
            EXPECT_FALSE(request.header("accept").has_value()) << path;
        }
    }
}

// The loopback server's range support, which the download tests rely on.
TEST(HttpClient, RangesAreHonouredOnlyWhenTheScriptSaysSo) {
    LoopbackServer server;
    Response ranged = Response::text(200, "0123456789");
    ranged.honour_range = true;
    server.serve("/ranged", ranged);
    server.serve("/plain", Response::text(200, "0123456789"));
    auto client = client_with();
    struct Case {
        std::string path;
        std::string range;
        unsigned status;
        std::string body;
    };
    // The body's ten bytes have offsets 0 to 9. "bytes=4-" gives the six from offset 4,
    // "bytes=2-3" includes both ends and gives "23", and "bytes=10-" starts just past the last
    // byte, hence 416. Without honour_range the header is ignored and the whole body comes with
    // 200, which a resuming caller has to tell apart from 206.
    const std::vector<Case> cases = {
        {"/ranged", "bytes=4-", 206, "456789"},
        {"/ranged", "bytes=2-3", 206, "23"},
        {"/ranged", "bytes=10-", 416, ""},
        {"/plain", "bytes=4-", 200, "0123456789"},
    };
    for (const auto& c : cases) {
        RecordingSink sink;
        auto status = client.get(server.url(c.path), net::Header{"Range", c.range}, sink);
        ASSERT_TRUE(status.has_value()) << status.error().message();
        EXPECT_EQ(*status, c.status) << c.path << " " << c.range;
        EXPECT_EQ(sink.body, c.body) << c.path << " " << c.range;
    }
}

TEST(HttpClient, ParallelTransfersShareThePooledConnections) {
    LoopbackServer server;
    server.serve("/f", Response::text(200, std::string(64 * 1024, 'y')));
    // Room for 16 idle connections exceeds the 12 threads, so none has to be closed between rounds
    // for lack of space.
    auto client = client_with(options([&](net::ClientOptions& o) { o.max_idle_per_host = 16; }));
    for (int round = 0; round < 3; ++round) {
        // The vector is destroyed at the end of each round and its jthreads join there. No two
        // rounds overlap, and every connection is idle again when the next round starts.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 12; ++t) {
            threads.emplace_back([&] {
                RecordingSink sink;
                auto status = client.get(server.url("/f"), std::nullopt, sink);
                // The && chain stops at a failed result before it is dereferenced. Each thread has
                // its own sink; just the client is shared.
                EXPECT_TRUE(status && *status == 200 && sink.body.size() == 64 * 1024);
            });
        }
    }
    EXPECT_EQ(server.request_count("/f"), 36u);
    // Three rounds of 12 make 36 requests, but at most 12 run at once. More than 12 connections
    // would mean that a later round opened new ones instead of taking idle ones.
    EXPECT_LE(server.connection_count(), 12u);
}

TEST(HttpClient, ASinkErrorStopsTheTransferAndIsReturned) {
    LoopbackServer server;
    Response slow = Response::text(200, std::string(100, 'z'));
    // One byte every 100 ms makes the 100 bytes last about 10 s, so finishing in under 5 s shows
    // that the transfer was cut off and not read to its end.
    slow.trickle_bytes = 1;
    slow.trickle_interval = 100ms;
    server.serve("/slow", slow);
    auto client = client_with();
    RecordingSink sink;
    sink.refuse_response = LauncherError::cancelled();
    auto start = std::chrono::steady_clock::now();
    auto status = client.get(server.url("/slow"), std::nullopt, sink);
    ASSERT_FALSE(status.has_value());
    // The sink's own error must come back unchanged, not as the write or abort error libcurl
    // reports when a callback stops it.
    EXPECT_EQ(status.error(), LauncherError::cancelled());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(sink.calls, std::vector<std::string>{"response 200"});
}

TEST(HttpClient, TransportFailuresAreClassified) {
    LoopbackServer server;
    Response trickle = Response::text(200, std::string(40, 't'));
    trickle.trickle_bytes = 1;
    trickle.trickle_interval = 100ms;  // 4 s in all, data arriving all along
    server.serve("/trickle", trickle);
    Response silent = Response::text(200, "late");
    // The 3 s of silence before the headers outlast the 1 s read time-out of read_limited, so
    // waiting for the first byte counts as reading too.
    silent.delay_before_headers = 3s;
    server.serve("/silent", silent);
    Response dropped = Response::text(200, std::string(1000, 'd'));
    // The connection closes after 400 of the 1000 bytes. The status line has already reached the
    // sink by then, yet the result must be an error and not a short success.
    dropped.drop_after = 400;
    server.serve("/dropped", dropped);
    Response nothing;
    nothing.close_without_response = true;
    server.serve("/nothing", nothing);
    server.serve("/to-ftp", Response::redirect(302, "ftp://127.0.0.1/x"));

    // A total limit runs on while data arrives: the 4 s trickle must fail after 1 s, although the
    // same trickle succeeds below under a read time-out of 1 s.
    auto total_limited = client_with(options([&](net::ClientOptions& o) { o.total_timeout = 1s; }));
    auto read_limited = client_with(options([&](net::ClientOptions& o) { o.read_timeout = 1s; }));
    auto plain = client_with();
    struct Case {
        const net::HttpClient* client;
        std::string url;
        ErrorKind kind;
    };
    // The cases hold pointers to the clients above, which outlive them. The refused connection
    // relies on nothing listening on port 1 of the loopback address. The ftp redirect and the file
    // URL show that other schemes are turned down both as a redirect's target and as the first
    // URL.
    const std::vector<Case> cases = {
        {&total_limited, server.url("/trickle"), ErrorKind::network_timeout},
        {&read_limited, server.url("/silent"), ErrorKind::network_timeout},
        {&plain, server.url("/dropped"), ErrorKind::network_other},
        {&plain, server.url("/nothing"), ErrorKind::network_other},
        {&plain, server.url("/to-ftp"), ErrorKind::network_other},
        {&plain, "http://127.0.0.1:1/refused", ErrorKind::network_connect},
        {&plain, "not a url", ErrorKind::network_other},
        {&plain, "file:///etc/passwd", ErrorKind::network_other},
    };
    for (const auto& c : cases) {
        RecordingSink sink;
        auto status = c.client->get(c.url, std::nullopt, sink);
        ASSERT_FALSE(status.has_value()) << c.url;
        EXPECT_EQ(status.error().kind(), c.kind) << c.url << ": " << status.error().message();
    }
    // A read time-out is restarted by every piece: the trickle completes although it lasts 4 s.
    RecordingSink sink;
    auto status = read_limited.get(server.url("/trickle"), std::nullopt, sink);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(sink.body, std::string(40, 't'));
}

TEST(HttpClient, HttpsTrustsTheExtraAuthorityBesidesNone) {
    LoopbackServer server(LoopbackServer::Options{.https = true});
    server.serve("/f", Response::text(200, "secret"));
    test::TempDir dir;
    // A second authority, valid in itself but not the one behind this server's certificate.
    // Trusting it must not help.
    test::make_test_tls().write_to(dir.path() / "other");
    dir.write("not-pem.txt", "hello");

    {
        auto client =
            client_with(options([&](net::ClientOptions& o) { o.extra_ca_file = server.ca_file(); }));
        RecordingSink sink;
        auto status = client.get(server.url("/f"), std::nullopt, sink);
        ASSERT_TRUE(status.has_value()) << status.error().message();
        EXPECT_EQ(sink.body, "secret");
    }
    // Without an extra authority the server's certificate is unknown to the client, and with the
    // wrong one it stays so. Both must fail as TLS errors whose message mentions the certificate.
    for (const auto& ca :
         std::vector<std::optional<std::filesystem::path>>{std::nullopt, dir.path() / "other" / "ca.pem"}) {
        auto client = client_with(options([&](net::ClientOptions& o) { o.extra_ca_file = ca; }));
        RecordingSink sink;
        auto status = client.get(server.url("/f"), std::nullopt, sink);
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().kind(), ErrorKind::network_tls) << status.error().message();
        EXPECT_NE(status.error().message().find("certificate"), std::string::npos)
            << status.error().message();
    }
    // A bad authority file is reported when the client is built, before any request. A file that
    // can't be read is an io error, while one that can be read but holds no PEM certificate is a
    // TLS error.
    auto missing = net::HttpClient::build(
        options([&](net::ClientOptions& o) { o.extra_ca_file = dir.path() / "none.pem"; }));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), ErrorKind::io);
    auto not_pem = net::HttpClient::build(
        options([&](net::ClientOptions& o) { o.extra_ca_file = dir.path() / "not-pem.txt"; }));
    ASSERT_FALSE(not_pem.has_value());
    EXPECT_EQ(not_pem.error().kind(), ErrorKind::network_tls);
}

TEST(HttpClient, AnHttpsRequestNeverFollowsARedirectToPlainHttp) {
    LoopbackServer plain;
    LoopbackServer secure(LoopbackServer::Options{.https = true});
    LoopbackServer other(LoopbackServer::Options{.https = true});
    plain.serve("/f", Response::text(200, "clear"));
    plain.serve("/along", Response::redirect(302, "/f"));
    plain.serve("/up", Response::redirect(302, secure.url("/f")));
    secure.serve("/f", Response::text(200, "sealed"));
    secure.serve("/across", Response::redirect(301, other.url("/f")));
    secure.serve("/down", Response::redirect(302, plain.url("/f")));
    secure.serve("/hop-down", Response::redirect(307, other.url("/down")));
    other.serve("/f", Response::text(200, "sealed elsewhere"));
    other.serve("/down", Response::redirect(302, plain.url("/f")));
    // This one authority has to cover both https servers, as the /across case succeeds on `other`
    // with it.
    auto client = client_with(options([&](net::ClientOptions& o) { o.extra_ca_file = secure.ca_file(); }));

    struct Case {
        std::string url;
        std::string body;  // empty: refused
    };
    // Starting from plain http, staying there and moving up to https are both allowed. Starting
    // from https, a move to another https host is allowed, but any hop to http is refused.
    // /hop-down goes https, https, http, so comparing each hop with the first request's scheme
    // catches it at the second redirect.
    const std::vector<Case> cases = {
        {plain.url("/along"), "clear"},
        {plain.url("/up"), "sealed"},
        {secure.url("/across"), "sealed elsewhere"},
        {secure.url("/down"), ""},
        {secure.url("/hop-down"), ""},  // a later hop is held to the first request's scheme
    };
    for (const auto& c : cases) {
        RecordingSink sink;
        auto status = client.get(c.url, std::nullopt, sink);
        if (c.body.empty()) {
            ASSERT_FALSE(status.has_value()) << c.url;
            // The message names the URL the caller passed, not the address of the hop that was
            // refused.
            EXPECT_EQ(status.error(),
                      LauncherError::network_tls("refused a redirect away from https for " + c.url));
        } else {
            ASSERT_TRUE(status.has_value()) << c.url << ": " << status.error().message();
            EXPECT_EQ(sink.body, c.body) << c.url;
        }
    }
    // Nothing was asked over plain http on behalf of an https request.
    EXPECT_EQ(plain.request_count("/f"), 1u);
}

TEST(Fetch, ADocumentPastItsLimitIsRefusedAsSoonAsItPassesIt) {
    LoopbackServer server;
    server.serve("/exact", Response::text(200, std::string(4096, 'v')));
    server.serve("/over", Response::text(200, std::string(4097, 'v')));
    Response huge = Response::text(200, std::string(1024 * 1024, 'v'));
    // The body is 1 MiB, sent 200 times. A client that read it all before checking the size would
    // have to take in the full 200 MiB.
    huge.repeat = 200;  // 200 MiB, announced by Content-Length
    server.serve("/huge", huge);
    Response endless = huge;
    endless.no_length = true;
    // With no length announced and practically no end, this transfer can finish only if the client
    // counts the bytes as they arrive and stops by itself.
    endless.repeat = std::numeric_limits<std::uint64_t>::max();
    server.serve("/endless", endless);
    auto client = client_with();
    // The limit is inclusive: 4096 bytes pass and 4097 are refused. The error is the same whether
    // or not a length was announced.
    const DocumentLimit limit{"version.txt", 4096};

    auto exact = fetch_text(client, server.url("/exact"), limit);
    ASSERT_TRUE(exact.has_value()) << exact.error().message();
    EXPECT_EQ(exact->size(), 4096u);
    for (const std::string path : {"/over", "/huge", "/endless"}) {
        auto refused = fetch_text(client, server.url(path), limit);
        ASSERT_FALSE(refused.has_value()) << path;
        EXPECT_EQ(refused.error(), LauncherError::network_other("version.txt is larger than 4 KiB")) << path;
    }
    // Sizes are worded in the unit that fits: 1 << 30 reads "1 GiB" and 4096 above reads "4 KiB",
    // while 1000 is below one KiB and stays in bytes.
    EXPECT_EQ(body_too_large("the launcher installer", 1ULL << 30).message(),
              "Network error: the launcher installer is larger than 1 GiB");
    EXPECT_EQ(body_too_large("x", 1000).message(), "Network error: x is larger than 1000 bytes");
}

// Reads a streamed body whole, noting how many pieces it came in.
struct StreamReader {
    std::string text;
    std::size_t pieces = 0;
    std::optional<LauncherError> fail_after_first;

    // An empty piece marks the end of the body. Each piece is appended before next() is called
    // again, so nothing here depends on a view staying valid after that call.
    std::expected<void, LauncherError> operator()(const NextPiece& next) {
        for (std::string_view piece = next(); !piece.empty(); piece = next()) {
            text += piece;
            ++pieces;
            // Checked after the piece has been stored and counted, so a reader told to fail stops
            // with `pieces` at 1.
            if (fail_after_first) {
                return std::unexpected(*fail_after_first);
            }
        }
        return {};
    }
};

TEST(FetchStreamed, TheReaderGetsTheDecodedBodyPieceByPieceWhileItArrives) {
    LoopbackServer server;
    // These 20 bytes hold sequences of two, three and four bytes and a lone 0xFF that is not valid
    // UTF-8. With 3 bytes at a time the cut at offset 12 falls inside the four-byte sequence at 10
    // to 13, so the decoder must carry an unfinished sequence over to the next piece.
    const std::string body = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE \xFF end";
    Response trickle = Response::text(200, body);
    trickle.trickle_bytes = 3;  // breaks every multi-byte sequence somewhere
    trickle.trickle_interval = 20ms;
    server.serve("/doc", trickle);
    auto client = client_with();

    StreamReader reader;
    // std::ref keeps the text and the count in this object even if the callable is copied on the
    // way; they are read after the call.
    auto done = fetch_streamed(client, server.url("/doc"), std::ref(reader));
    ASSERT_TRUE(done.has_value()) << done.error().message();
    // Decoding piece by piece must give the same text as decoding the whole body at once,
    // including the replacement for the invalid byte.
    EXPECT_EQ(reader.text, decode_utf8_lossy(body));
    EXPECT_GT(reader.pieces, 3u);
}

TEST(FetchStreamed, ATransferFailureWinsOverWhatTheReaderMadeOfTheCutText) {
    LoopbackServer server;
    server.serve("/missing", Response::text(404, "not here"));
    Response dropped = Response::text(200, std::string(100000, 'd'));
    dropped.drop_after = 50000;
    server.serve("/dropped", dropped);
    Response endless = Response::text(200, std::string(64 * 1024, 'e'));
    endless.no_length = true;
    endless.repeat = std::numeric_limits<std::uint64_t>::max();
    server.serve("/endless", endless);
    auto client = client_with();
    // A reader that always fails: what the text held does not matter when the transfer failed.
    auto failing = [](const NextPiece& next) -> std::expected<void, LauncherError> {
        // Drains the body first, so the reader's error comes after the transfer has ended and both
        // failures exist when the result is chosen.
        while (!next().empty()) {
        }
        return std::unexpected(LauncherError::json("cut short"));
    };

    auto missing = fetch_streamed(client, server.url("/missing"), failing);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), LauncherError::network_status(404, server.url("/missing")));
    // The reader sees 50000 bytes and then an end, just as for a complete body. Returning its json
    // error would blame the document for a broken connection.
    auto cut = fetch_streamed(client, server.url("/dropped"), failing);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind(), ErrorKind::network_other) << cut.error().message();

    // A reader that gives up ends an endless transfer, and its failure is the result.
    StreamReader quitter;
    quitter.fail_after_first = LauncherError::json("bad at line 1, column 1");
    auto stopped = fetch_streamed(client, server.url("/endless"), std::ref(quitter));
    ASSERT_FALSE(stopped.has_value());
    // Stopping the transfer early is itself a failure to libcurl, but here the reader caused it,
    // so the reader's error must be the one returned. One piece means that it was not called again
    // after giving up.
    EXPECT_EQ(stopped.error(), *quitter.fail_after_first);
    EXPECT_EQ(quitter.pieces, 1u);
}

TEST(Fetch, StatusOutsideTwoHundredsIsAnErrorWithTheUrlAsPassed) {
    LoopbackServer server;
    server.serve("/ok299", Response::text(299, "fine"));
    server.serve("/r300", Response::text(300, "multiple"));
    server.serve("/bytes", Response::text(200, "1.4\xFF\xFE.2"));
    auto client = client_with();

    auto ok = fetch_text(client, server.url("/ok299"), SMALL);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, "fine");
    auto bytes = fetch_text(client, server.url("/bytes"), SMALL);
    ASSERT_TRUE(bytes.has_value());
    // Each of the two invalid bytes becomes its own U+FFFD, which is EF BF BD in UTF-8, and the
    // text around them is kept.
    EXPECT_EQ(*bytes, "1.4\xEF\xBF\xBD\xEF\xBF\xBD.2");

    // The query is part of the URL in the error, while the server counts the request under the
    // bare path.
    std::string url = server.url("/r300") + "?q=1";
    auto refused = with_retry("test", [&] { return http_get(client, url, {"r300", 1024}); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), LauncherError::network_status(300, url));
    // A single request shows that with_retry hands back a 300 at once instead of trying again.
    EXPECT_EQ(server.request_count("/r300"), 1u);
}

TEST(Fetch, RetriesWithRealWaitsBetweenRequests) {
    LoopbackServer server;
    // The script answers successive requests in order, so the third attempt is the first to
    // succeed.
    server.script("/v", {Response::text(503, ""), Response::text(502, ""), Response::text(200, "1.0")});
    auto client = client_with();
    auto text = with_retry("fetch version.txt", [&] { return fetch_text(client, server.url("/v"), SMALL); });
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "1.0");
    auto requests = server.requests("/v");
    ASSERT_EQ(requests.size(), 3u);
    // Uses the default policy, so the test really waits about 3 s. The first wait lies between 1 s
    // and 2 s and the second is at least 2 s, so the waits grow.
    EXPECT_GE(requests[1].received_at - requests[0].received_at, 1s);
    EXPECT_LT(requests[1].received_at - requests[0].received_at, 2s);
    EXPECT_GE(requests[2].received_at - requests[1].received_at, 2s);
}

TEST(Fetch, ATransferPastTheTotalLimitIsRetriedAsATimeOut) {
    LoopbackServer server;
    Response trickle = Response::text(200, std::string(30, 't'));
    trickle.trickle_bytes = 1;
    // 30 bytes at 100 ms each need about 3 s, far beyond the total limit of 500 ms, so every
    // attempt runs out of time while data is still arriving.
    trickle.trickle_interval = 100ms;
    server.serve("/slow", trickle);
    auto client = client_with(options([&](net::ClientOptions& o) { o.total_timeout = 500ms; }));
    RetryPolicy quick;
    // Shortens just the waits; the number of attempts stays at the policy's default, which the
    // count of 3 below relies on.
    quick.first_wait = 10ms;
    auto text = with_retry(
        "test", [&] { return fetch_text(client, server.url("/slow"), SMALL); }, quick);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), LauncherError::network_timeout());
    EXPECT_EQ(server.request_count("/slow"), 3u);
}

}  // namespace
}  // namespace vaelora
