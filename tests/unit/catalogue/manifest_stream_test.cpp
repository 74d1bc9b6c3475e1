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

// A text in pieces of 5 bytes that may refuse to be read again: at once (`lose_at_rewind`) or after
// `lose_after` bytes of the second reading.
class TestSource : public ManifestSource {
  public:
    TestSource(std::string text, bool rereadable, bool lose_at_rewind, std::size_t lose_after)
        : m_text(std::move(text)),
          m_rereadable(rereadable),
          m_lose_at_rewind(lose_at_rewind),
          m_lose_after(lose_after) {}

    std::string_view next() override {
        if (m_lost) {
            return {};
        }
        if (m_rewinds > 0 && m_at >= m_lose_after) {
            m_lost = true;
            return {};
        }
        std::string_view piece = std::string_view(m_text).substr(m_at, 5);
        m_at += piece.size();
        return piece;
    }
    [[nodiscard]] bool rereadable() const override { return m_rereadable; }
    void rewind() override {
        ++m_rewinds;
        m_at = 0;
        m_lost = m_lose_at_rewind;
    }
    [[nodiscard]] bool lost() const override { return m_lost; }

    std::string m_text;
    bool m_rereadable;
    bool m_lose_at_rewind;
    std::size_t m_lose_after;
    std::size_t m_at = 0;
    std::size_t m_rewinds = 0;
    bool m_lost = false;
};

struct CountingObserver : ManifestObserver {
    void restart() override { ++restarts; }
    void entries(const ManifestFiles&) override {}
    std::size_t restarts = 0;
};

// The fallback from the quick route to the full reader: a text read again from its start only where it is
// not plain, and a source that cannot give it whole never yields a manifest or an error of the text's own.
TEST(ManifestSource, TheFullReaderReadsAgainOnlyWhatTheQuickRouteCannot) {
    const std::string plain = manifest_with(R"({"path":"a","size":1,"sha256":""})");
    const std::string not_plain = manifest_with(R"({"path":"a","size":1,"sha256":""})", "  \"x\": -1,\n");
    const std::string invalid = manifest_with(R"({"path":"a","size":1})");
    constexpr std::size_t NEVER = SIZE_MAX;
    struct Case {
        const char* name;
        const std::string& text;
        bool rereadable;
        bool lose_at_rewind;
        std::size_t lose_after;
        std::size_t rewinds;
        std::size_t readings;  // begun, as the observer is told
        bool lost;
    };
    const Case cases[] = {
        {"plain: read once", plain, true, true, NEVER, 0, 1, false},
        {"not plain: read again", not_plain, true, false, NEVER, 1, 2, false},
        {"invalid: the full reader's error", invalid, true, false, NEVER, 1, 2, false},
        {"not rereadable: the full reader alone", not_plain, false, true, NEVER, 0, 1, false},
        {"lost at the rewind", not_plain, true, true, NEVER, 1, 1, true},
        {"lost while read again", invalid, true, false, 20, 1, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSource source(c.text, c.rereadable, c.lose_at_rewind, c.lose_after);
        CountingObserver observer;
        const ManifestReading reading = read_manifest(source, &observer);
        EXPECT_EQ(source.m_rewinds, c.rewinds);
        EXPECT_EQ(observer.restarts, c.readings);
        EXPECT_EQ(reading.source_lost, c.lost);
        if (!c.lost) {
            EXPECT_EQ(reading.manifest, parse_manifest(c.text));
        }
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
