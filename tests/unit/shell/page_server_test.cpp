/*
 * Checks how page requests are answered and how the page is confined. PageServer compares a URI
 * with its origin, lets an AssetStore find the file and turns the outcome into a status, type and
 * body. HTML pages also get the Content-Security-Policy as a meta tag, which with_policy()
 * inserts, while a script is passed on unchanged. The same origin decides which addresses the view
 * may navigate to. The fixture store is shared, and a second table with a damaged stream supplies
 * the fault case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/page_server.hpp"
#include "support/paths.hpp"

namespace vaelora::shell {

std::span<const PackedAsset> fixture_page_assets();

namespace {

// Has no trailing slash; page_url() adds it.
constexpr const char* ORIGIN = "vaelora://app";

const AssetStore& fixture_store() {
    static const AssetStore instance = *AssetStore::create(fixture_page_assets());
    return instance;
}

// A path the store lacks still gets 200 with the page, as long as the origin is right. 404 is the
// answer to a foreign origin, and 500 to a stored file that cannot be unpacked.
TEST(PageServer, AnswersOnlyThePagesOriginAndReportsABrokenFileAsAFault) {
    static const unsigned char damaged[] = {0x1b, 0x03, 0x00, 0xf8, 0xff};
    static const unsigned char empty_stream[] = {0x3b};
    const std::vector<PackedAsset> broken_table = {{"/index.html", empty_stream, ""},
                                                   {"/app.js", damaged, ""}};
    const AssetStore broken = *AssetStore::create(broken_table);

    struct Case {
        // A reference, so the stores have to outlive the table of cases.
        const AssetStore& store;
        std::string uri;
        int status;
        std::string content_type;
    };
    const std::vector<Case> cases = {
        {fixture_store(), "vaelora://app", 200, "text/html"},
        {fixture_store(), "vaelora://app/", 200, "text/html"},
        {fixture_store(), "vaelora://app/assets/app-1a2b.js?v=1#x", 200, "text/javascript"},
        {fixture_store(), "vaelora://app/favicon.svg", 200, "image/svg+xml"},
        {fixture_store(), "vaelora://app/made-up", 200, "text/html"},
        // Another origin, or one that merely starts like the page's.
        {fixture_store(), "vaelora://application/", 404, "text/plain"},
        {fixture_store(), "vaelora://app.example.net/", 404, "text/plain"},
        {fixture_store(), "https://app/", 404, "text/plain"},
        {fixture_store(), "", 404, "text/plain"},
        // The file exists but its stored bytes do not decode: a fault, not a missing file.
        {broken, "vaelora://app/app.js", 500, "text/plain"},
        {broken, "vaelora://app/", 200, "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        PageServer server(ORIGIN, c.store);
        PageResponse answer = server.respond(c.uri);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.content_type, c.content_type);
        if (c.status == 500) {
            // rfind with position 0 can match only at the start, so this tests how the body begins
            // and leaves the decoder's detail after it free.
            EXPECT_EQ(answer.body.rfind("cannot decode /app.js", 0), 0U) << answer.body;
        }
    }
}

// A policy in a meta tag governs what the parser meets after it, so it has to stand before the
// first script.
TEST(PageServer, EveryPageCarriesThePolicyBeforeItsFirstScript) {
    PageServer server(ORIGIN, fixture_store());
    const std::string& policy = server.policy();
    // Scripts from the page's own origin and the stored scripts' digests; nothing remote, no objects or
    // frames.
    EXPECT_EQ(policy.find("default-src 'none'; script-src 'self' 'sha256-"), 0U) << policy;
    // Each stored script's digest must appear in the policy; an empty csp_hash marks an entry that
    // is not a script.
    for (const auto& asset : fixture_store().entries()) {
        if (!asset.csp_hash.empty()) {
            EXPECT_NE(policy.find(asset.csp_hash), std::string::npos) << asset.path;
        }
    }
    for (const char* directive : {"connect-src 'self'", "style-src 'self'", "img-src 'self'",
                                  "object-src 'none'", "frame-src 'none'"}) {
        EXPECT_NE(policy.find(directive), std::string::npos) << directive;
    }

    // The policy can be put in unescaped here because it holds no "&" or double quote, which
    // with_policy() would rewrite.
    const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">";
    std::string page = server.respond("vaelora://app/").body;
    std::string original = test::read_file(test::source_dir() / "tests/unit/shell/fixture-page/index.html");
    // The same offset in both texts shows that nothing was added or changed in length before the
    // head.
    EXPECT_EQ(page.find("<head>" + meta), original.find("<head>")) << page;
    // The tag accounts for the whole growth, so nothing else was inserted.
    EXPECT_EQ(page.size(), original.size() + meta.size());
    EXPECT_LT(page.find(meta), page.find("<script"));
    // Other files are served as they are.
    EXPECT_EQ(server.respond("vaelora://app/assets/app-1a2b.js").body,
              test::read_file(test::source_dir() / "tests/unit/shell/fixture-page/assets/app-1a2b.js"));
}

// The tag goes right after the opening head tag, else after the html tag, else after the doctype,
// else at the very front, which also covers an empty document. Tag names match in either case, and
// attributes are passed over up to the closing ">".
TEST(PageServer, PolicyGoesIntoTheHeadOrAsEarlyAsTheDocumentAllows) {
    // Inside the quoted attribute "&" and the double quote must be escaped, or the value would end
    // early: a & "b" becomes a &amp; &quot;b&quot;.
    const std::string m = "<meta http-equiv=\"Content-Security-Policy\" content=\"a &amp; &quot;b&quot;\">";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<!doctype html><html><head><title>t</title>",
         "<!doctype html><html><head>" + m + "<title>t</title>"},
        {"<HTML><HEAD lang=\"en\"><script>", "<HTML><HEAD lang=\"en\">" + m + "<script>"},
        // A header element is not the head.
        {"<html><header></header>", "<html>" + m + "<header></header>"},
        {"<!DOCTYPE html><script>", "<!DOCTYPE html>" + m + "<script>"},
        {"<p>x</p>", m + "<p>x</p>"},
        {"", m},
    };
    for (const auto& [html, expected] : cases) {
        EXPECT_EQ(with_policy(html, "a & \"b\""), expected) << html;
    }
}

// Addresses of the page's origin are allowed with a path, query or fragment. The two about:
// addresses are matched whole, which is why "about:blank#x" is refused.
TEST(PageServer, TheViewMayNavigateOnlyWithinThePage) {
    PageServer server(ORIGIN, fixture_store());
    EXPECT_EQ(server.page_url(), "vaelora://app/");
    for (const char* allowed :
         {"vaelora://app", "vaelora://app/#top", "vaelora://app?x", "about:blank", "about:srcdoc"}) {
        EXPECT_TRUE(server.may_navigate(allowed)) << allowed;
    }
    for (const char* refused : {"vaelora://apps/", "https://example.net/", "file:///etc/passwd",
                                "about:blank#x", "javascript:alert(1)", "data:text/html,x"}) {
        EXPECT_FALSE(server.may_navigate(refused)) << refused;
    }
}

}  // namespace
}  // namespace vaelora::shell
