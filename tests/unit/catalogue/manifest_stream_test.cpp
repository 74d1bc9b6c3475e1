// The manifest read while it arrives: the same records and the same errors as from a whole text, in bounded
// memory whatever the server sends.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/manifest_reader.hpp"
#include "catalogue/remote.hpp"
#include "core/build_config.hpp"
#include "net/fetch.hpp"
#include "support/loopback_server.hpp"

namespace vaelora {
namespace {

const std::string HASH = "\"" + std::string(64, 'a') + "\"";

std::string manifest_with(const std::string& files, const std::string& extra = "") {
    return "{\n  \"version\": \"2.0\",\n  \"generated_at\": \"t\",\n  \"hash\": \"h\",\n" + extra +
           "  \"files\": [" + files + "]\n}\n";
}

// Reads `text` through read_manifest in pieces of `size` bytes.
std::expected<Manifest, LauncherError> read_in_pieces(const std::string& text, std::size_t size) {
    std::size_t at = 0;
    return read_manifest([&] {
        std::string_view piece = std::string_view(text).substr(at, size);
        at += piece.size();
        return piece;
    });
}

TEST(ManifestInPieces, ReadsAndFailsExactlyAsTheWholeText) {
    const std::string entry = R"({"path":"caf\u00e9/a.bin","size":7,"sha256":)" + HASH + "}";
    const std::vector<std::string> texts = {
        manifest_with(entry + ",\n    [\"b\", 0, \"\"]"),
        manifest_with(entry, "  \"version\": \"2.1\",\n"),  // repeated key on line 5
        manifest_with(R"({"path":"a","size":-1,"sha256":""})"),
        manifest_with(R"({"path":"a","size":1})"),
        manifest_with(entry) + " x",
        "\xEF\xBB\xBF" + manifest_with(""),
        "\xEF\xBB",
        "",
        // Nesting: 64 levels in all are read, whatever key holds them; one more is refused.
        manifest_with("", "  \"x\": " + std::string(63, '[') + std::string(63, ']') + ",\n"),
        manifest_with("", "  \"x\": " + std::string(64, '[') + std::string(64, ']') + ",\n"),
        manifest_with("[[[[" + entry + "]]]]"),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 120));
        const auto whole = parse_manifest(text);
        for (std::size_t size : {1, 5, 4096}) {
            const auto pieces = read_in_pieces(text, size);
            EXPECT_EQ(pieces, whole) << "pieces of " << size;
        }
    }
    EXPECT_TRUE(parse_manifest(texts[0]).has_value());
    EXPECT_TRUE(parse_manifest(texts[8]).has_value());
    EXPECT_EQ(parse_manifest(texts[1]).error(),
              LauncherError::json("duplicate field `version` at line 5, column 12"));
    EXPECT_EQ(parse_manifest(texts[9]).error(),
              LauncherError::json("nesting deeper than 64 levels at line 5, column 72"));
}

// The quick reader either gives up or gives exactly what the full reader gives, however the text is cut; it
// takes the forms manifests are written in (escapes, UTF-8, records as arrays, unknown keys of any shape).
TEST(PlainManifest, GivesTheFullReadersRecordsOrGivesUp) {
    const std::string entry =
        R"({"path":"caf\u00e9/\"q\"\t\/b\\.bin","size":18446744073709551615,"sha256":)" + HASH + "}";
    struct Case {
        std::string text;
        bool plain;
    };
    const std::vector<Case> cases = {
        {manifest_with(
             entry +
             ",\n    [\"b\", 0, "
             "\"\"],\r\n\t{\"sha256\":\"X\",\"size\":10,\"path\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}"),
         true},
        {manifest_with("", "  \"x\": {\"a\": [true, false, null, {}, [], \"\"], \"b\": 0},\n"), true},
        {"[\"1\", \"t\", \"h\", [" + entry + "]]", true},
        // Valid, but not plain: the full reader alone reads them.
        {manifest_with(entry, "  \"x\": -1.5e3,\n"), false},
        {manifest_with(R"({"path":"\ud83d\ude00","size":1,"sha256":""})"), false},
        // Errors of every kind: the full reader reports them.
        {manifest_with(entry, "  \"version\": \"2.1\",\n"), false},
        {manifest_with(R"({"path":"a","size":01,"sha256":""})"), false},
        {manifest_with(R"({"path":"a","size":18446744073709551616,"sha256":""})"), false},
        {manifest_with(R"({"path":"a\x","size":1,"sha256":""})"), false},
        {manifest_with(R"({"path":"a\u00g0","size":1,"sha256":""})"), false},
        {manifest_with("{\"path\":\"\xED\xA0\x80\",\"size\":1,\"sha256\":\"\"}"), false},
        {manifest_with("{\"path\":\"\xC0\xAF\",\"size\":1,\"sha256\":\"\"}"), false},
        {manifest_with("{\"path\":\"a\tb\",\"size\":1,\"sha256\":\"\"}"), false},
        {manifest_with(entry + ","), false},
        {manifest_with(entry) + "}", false},
        {manifest_with(entry).substr(0, 100), false},
        {manifest_with("tru"), false},
        {manifest_with("", "  \"x\": nul,\n"), false},
        {"{\"version\" \"1\"}", false},
        {"\xEF\xBB\xBF" + manifest_with(""), false},
        {"", false},
        {manifest_with("", "  \"x\": " + std::string(64, '[') + std::string(64, ']') + ",\n"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 160));
        const auto whole = read_in_pieces(c.text, c.text.size() + 1);
        for (std::size_t size : {1, 5, 4096}) {
            std::size_t at = 0;
            const auto plain = read_plain_manifest([&] {
                std::string_view piece = std::string_view(c.text).substr(at, size);
                at += piece.size();
                return piece;
            });
            EXPECT_EQ(plain.has_value(), c.plain) << "pieces of " << size;
            if (plain) {
                ASSERT_TRUE(whole.has_value()) << whole.error().message();
                EXPECT_EQ(*plain, *whole) << "pieces of " << size;
            }
        }
        EXPECT_EQ(parse_manifest(c.text), whole);
    }
}

// A manifest served by the loopback server at the platform's manifest path.
struct Served {
    test::LoopbackServer server;
    const std::string path = "/" + std::string(OS_NAME) + "/manifest.json";

    std::expected<Manifest, LauncherError> fetch(std::vector<test::Response> script) {
        server.script(path, std::move(script));
        return fetch_manifest(net::HttpClient::build({}).value(), server.base_url());
    }
};

TEST(FetchManifest, ReadsTheBodyAsItArrivesAndRetriesOnlyTransferFailures) {
    std::string files;
    for (int i = 0; i < 200; ++i) {
        files += std::string(i == 0 ? "" : ",") + R"({"path":"d/\u00e9l\u00e8ve )" + std::to_string(i) +
                 R"(","size":)" + std::to_string(i) + R"(,"sha256":)" + HASH + "}";
    }
    const std::string text = manifest_with(files, "  \"note\": \"Gr\xFC\xDF\",\n");  // Latin-1: replaced
    test::Response trickle = test::Response::text(200, text);
    trickle.trickle_bytes = 1000;
    trickle.trickle_interval = std::chrono::milliseconds(1);
    test::Response cut = trickle;
    cut.drop_after = text.size() / 2;

    Served served;
    auto manifest = served.fetch({cut, trickle});
    ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
    EXPECT_EQ(*manifest, parse_manifest(decode_utf8_lossy(text)).value());
    EXPECT_EQ(manifest->files.size(), 200U);
    EXPECT_EQ(served.server.request_count(served.path), 2U);

    Served missing;
    auto status = missing.fetch({test::Response::text(404, "{}")});
    EXPECT_EQ(status.error(), LauncherError::network_status(404, missing.server.url(missing.path)));
    EXPECT_EQ(missing.server.request_count(missing.path), 1U);

    // Millions of open brackets under an ignored key end the read at the 64th level, without a retry.
    Served deep;
    auto refused = deep.fetch({test::Response::text(200, "{\"x\":" + std::string(3'000'000, '['))});
    EXPECT_EQ(refused.error(), LauncherError::json("nesting deeper than 64 levels at line 1, column 70"));
    EXPECT_EQ(deep.server.request_count(deep.path), 1U);
}

}  // namespace
}  // namespace vaelora
