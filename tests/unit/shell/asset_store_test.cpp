/*
 * Checks the store that serves the page's files from a table of Brotli streams. The packed fixture
 * table is compared with the plain files in the fixture-page folder: a request goes through
 * decoding and the fallback rules to an entry, and its unpacked body must equal the file on disk.
 * The same entries are then checked for script digests and for the exact compressed bytes. Smaller
 * hand-made tables cover refusal and damage. Table and folder have to change together, or these
 * comparisons fail.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shell/asset_store.hpp"
#include "support/paths.hpp"

namespace vaelora::shell {

// Declared outside the unnamed namespace on purpose: inside it the name would have internal
// linkage and could not refer to a definition in another source file.
std::span<const PackedAsset> fixture_page_assets();

namespace {

// The key's leading "/" must go, because joining a path with an absolute one discards the left
// side. "/docs/index.html" becomes "docs/index.html" below the fixture folder.
std::filesystem::path fixture(const std::string& key) {
    return test::source_dir() / "tests/unit/shell/fixture-page" / std::filesystem::path(key.substr(1));
}

// Built on the first call and shared by the tests. A table that is refused throws, since the gtest
// ASSERT macros work only in functions returning void.
const AssetStore& store() {
    static const AssetStore instance = [] {
        auto created = AssetStore::create(fixture_page_assets());
        if (!created) {
            throw std::runtime_error(created.error());
        }
        return *created;
    }();
    return instance;
}

// The served field is the key of the entry expected to answer, which may differ from the request,
// and it also selects the file to compare with.
struct ServeCase {
    std::string request;
    std::string served;
    std::string content_type;
};

TEST(AssetStore, ServesEveryPathByTheFallbackRulesWithItsContentType) {
    const std::vector<ServeCase> cases = {
        // The page itself, however it is asked for.
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},
        // ".html" and "/index.html" are tried before the page.
        {"/about", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        // Anything the store lacks gets the page.
        {"/made-up-page", "/index.html", "text/html"},
        {"/assets/", "/index.html", "text/html"},
        {"/assets/missing.js", "/index.html", "text/html"},
        {"//", "/index.html", "text/html"},
        // Percent-decoding, with malformed escapes kept and invalid UTF-8 replaced (so nothing matches).
        {"/assets/app%2D1a2b.js", "/assets/app-1a2b.js", "text/javascript"},
        {"%2Fabout", "/about.html", "text/html"},
        {"/assets/%E2%98%83.txt", "/assets/\xE2\x98\x83.txt", "text/plain"},
        {"/assets/%E2%98.txt", "/index.html", "text/html"},
        {"/assets/%zz", "/index.html", "text/html"},
        // Types: by signature where the bytes tell, else by extension; SVG always by extension.
        {"/assets/app-1a2b.js", "/assets/app-1a2b.js", "text/javascript"},
        {"/assets/fr-9z8y.mjs", "/assets/fr-9z8y.mjs", "text/javascript"},
        {"/assets/style-3c4d.css", "/assets/style-3c4d.css", "text/css"},
        {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
        {"/assets/data.json", "/assets/data.json", "application/json"},
        {"/assets/click-7a8b.wav", "/assets/click-7a8b.wav", "audio/x-wav"},
        {"/assets/logo-5e6f.png", "/assets/logo-5e6f.png", "image/png"},
        {"/assets/sound.bin", "/assets/sound.bin", "audio/x-wav"},
        {"/assets/plain.png", "/assets/plain.png", "image/png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("request \"" + c.request + "\"");
        auto served = store().serve(c.request);
        // Stop here on an error, as the lines below read the result.
        ASSERT_TRUE(served) << served.error();
        // The path shows which fallback was taken; the body alone would not, if two files held the
        // same bytes.
        EXPECT_EQ(served->path, c.served);
        EXPECT_EQ(served->content_type, c.content_type);
        EXPECT_EQ(served->body, test::read_file(fixture(c.served)));
    }
}

TEST(AssetStore, PathOfAPageUrlLeavesOutQueryAndFragment) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"vaelora://app", ""},
        {"vaelora://app/", "/"},
        {"vaelora://app/assets/a.js?v=2#top", "/assets/a.js"},
        {"vaelora://app/a%20b/", "/a%20b/"},
        {"vaelora://app?x=/y", ""},
    };
    for (const auto& [url, path] : cases) {
        EXPECT_EQ(url_path(url), path) << url;
    }
}

// An escape that is cut short stays as text, so "%4" is unchanged. Bytes that are not UTF-8 become
// U+FFFD, whether they were escaped or stood raw in the input. In the overlong and surrogate cases
// the second byte cannot follow the first, so the three bytes give three replacements.
TEST(AssetStore, PercentDecodingReplacesWhatIsNotUtf8) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a%41b", "aAb"},
        {"%4", "%4"},
        {"%", "%"},
        {"100%", "100%"},
        {"%C3%A9", "\xC3\xA9"},
        {"%FF", "\xEF\xBF\xBD"},
        {"%E0%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"\xC3", "\xEF\xBF\xBD"},
    };
    for (const auto& [encoded, decoded] : cases) {
        EXPECT_EQ(percent_decode(encoded), decoded) << encoded;
    }
}

std::string base64_sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    // Base64 turns 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL. For the 32 bytes of
    // SHA-256 that is 4 * 11 + 1 = 45.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    // The returned length, 44 here, leaves out the NUL, so this resize drops it from the string.
    out.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(size))));
    return out;
}

TEST(AssetStore, ScriptRecordsMatchTheServedBytes) {
    std::size_t scripts = 0;
    for (const auto& asset : store().entries()) {
        std::string key(asset.path);
        SCOPED_TRACE(key);
        auto served = store().serve(key);
        ASSERT_TRUE(served) << served.error();
        // Without this check an entry that cannot be found would go unnoticed, since the fallback
        // answers with the page.
        ASSERT_EQ(served->path, key);
        if (served->content_type == "text/javascript") {
            ++scripts;
            // The record holds the digest in the form a Content-Security-Policy takes, single
            // quotes included, and covers the unpacked bytes because those are what the browser
            // hashes.
            EXPECT_EQ(asset.csp_hash, "'sha256-" + base64_sha256(served->body) + "'");
        } else {
            EXPECT_EQ(asset.csp_hash, "");
        }
    }
    // The two are app-1a2b.js and fr-9z8y.mjs. The count keeps the test from passing when no entry
    // is recognised as a script; adding a script to the fixture changes it.
    EXPECT_EQ(scripts, 2U);
}

TEST(AssetStore, FilesAreStoredAsBestBrotliWithA22BitWindow) {
    for (const auto& asset : store().entries()) {
        std::string original = test::read_file(fixture(std::string(asset.path)));
        std::vector<std::uint8_t> expected(BrotliEncoderMaxCompressedSize(original.size()) + 1024);
        // Goes in as the room available and comes back as the number of bytes written.
        std::size_t size = expected.size();
        ASSERT_EQ(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, original.size(),
                                        reinterpret_cast<const std::uint8_t*>(original.data()), &size,
                                        expected.data()),
                  BROTLI_TRUE);
        expected.resize(size);
        // Equal to the byte, so the packing step must use quality 11, window 22 and the generic
        // mode, with an encoder that gives the same output as the one linked here.
        EXPECT_EQ(std::vector<std::uint8_t>(asset.brotli.begin(), asset.brotli.end()), expected)
            << asset.path;
    }
}

TEST(AssetStore, RefusesAnUnusableTableAndReportsADamagedStream) {
    static const unsigned char damaged[] = {0x1b, 0x03, 0x00, 0xf8, 0xff};
    static const unsigned char empty_stream[] = {0x3b};  // a valid stream of no bytes
    // The three tables refused below lack "/index.html", hold one path twice, or have a path
    // without its leading "/".
    std::vector<PackedAsset> no_page = {{"/app.js", empty_stream, ""}};
    std::vector<PackedAsset> repeated = {{"/index.html", empty_stream, ""},
                                         {"/index.html", empty_stream, ""}};
    std::vector<PackedAsset> relative = {{"/index.html", empty_stream, ""}, {"app.js", empty_stream, ""}};
    EXPECT_FALSE(AssetStore::create(no_page));
    EXPECT_FALSE(AssetStore::create(repeated));
    EXPECT_FALSE(AssetStore::create(relative));

    std::vector<PackedAsset> broken = {{"/index.html", empty_stream, ""}, {"/app.js", damaged, ""}};
    // Creation succeeds despite the damaged stream; the damage shows when that file is asked for,
    // and the page beside it is still served.
    auto store = AssetStore::create(broken);
    ASSERT_TRUE(store) << store.error();
    auto page = store->serve("/");
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->body, "");
    // A damaged file is an error and does not fall back to the page as a missing one does.
    EXPECT_FALSE(store->serve("/app.js"));

    // A stream cut short or followed by other bytes is no stream.
    auto whole = fixture_page_assets()[0].brotli;
    EXPECT_FALSE(brotli_decode(whole.first(whole.size() - 1)));
    std::vector<unsigned char> trailing(whole.begin(), whole.end());
    // Even a single zero byte after the end of the stream has to be refused.
    trailing.push_back(0);
    EXPECT_FALSE(brotli_decode(trailing));
}

}  // namespace
}  // namespace vaelora::shell
