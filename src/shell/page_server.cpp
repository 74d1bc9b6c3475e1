/*
 * Decides which URLs belong to the page and turns a request for one into a status, type and body
 * from the asset store. The constructor builds the policy text once from the store's script
 * digests, and respond() writes that text into HTML bodies before returning them. Tags are found
 * by plain text search, not by a parser.
 */
#include "shell/page_server.hpp"

#include <cctype>

#include "core/text.hpp"

namespace vaelora::shell {

namespace {

// Where the element `<name ...>` opening at or after `from` ends (just past its ">"), case-insensitively;
// npos when there is none.
std::size_t end_of_tag(std::string_view html, std::string_view name, std::size_t from = 0) {
    // `name` must be lower case, since only the markup's side is folded. With "head", "<header>"
    // fails because an "e" follows the name, and "</head>" fails at its slash.
    for (std::size_t at = html.find('<', from); at != std::string_view::npos; at = html.find('<', at + 1)) {
        std::size_t after = at + 1 + name.size();
        // Too little text is left for the name here, so no later "<" can fit it either.
        if (after > html.size()) {
            return std::string_view::npos;
        }
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            same = ascii_lower(html[at + 1 + i]) == name[i];
        }
        if (same && (after == html.size() || html[after] == '>' ||
                     std::isspace(static_cast<unsigned char>(html[after])))) {
            std::size_t close = html.find('>', after);
            return close == std::string_view::npos ? std::string_view::npos : close + 1;
        }
    }
    return std::string_view::npos;
}

// The result goes between double quotes, so the single quotes of 'self' can stay as they are.
std::string attribute_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '"') {
            out += "&quot;";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// The store is held by reference and must outlive the server.
PageServer::PageServer(std::string origin, const AssetStore& assets)
    : m_origin(std::move(origin)), m_assets(assets), m_policy(content_security_policy(assets)) {}

bool PageServer::is_page_url(std::string_view uri) const {
    if (uri.substr(0, m_origin.size()) != m_origin) {
        return false;
    }
    return uri.size() == m_origin.size() || uri[m_origin.size()] == '/' || uri[m_origin.size()] == '?' ||
           uri[m_origin.size()] == '#';
}

bool PageServer::may_navigate(std::string_view uri) const {
    return is_page_url(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

PageResponse PageServer::respond(std::string_view uri) const {
    if (!is_page_url(uri)) {
        return {404, "Not Found", "text/plain", "no such page"};
    }
    auto served = m_assets.serve(url_path(uri));
    if (!served) {
        return {500, "Internal Server Error", "text/plain", served.error()};
    }
    if (served->content_type == "text/html") {
        served->body = with_policy(served->body, m_policy);
    }
    return {200, "OK", std::move(served->content_type), std::move(served->body)};
}

std::string content_security_policy(const AssetStore& assets) {
    std::string scripts = "'self'";
    for (const auto& asset : assets.entries()) {
        // Entries without a digest add nothing; the others are appended after a space, giving a
        // list like 'self' H1 H2.
        if (!asset.csp_hash.empty()) {
            scripts += ' ';
            scripts += asset.csp_hash;
        }
    }
    return "default-src 'none'; script-src " + scripts +
           "; style-src 'self'; img-src 'self'; media-src 'self'; font-src 'self'; connect-src 'self'; "
           "manifest-src 'self'; object-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; "
           "base-uri 'none'; form-action 'none'";
}

std::string with_policy(std::string_view html, std::string_view policy) {
    const std::string meta =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"" + attribute_text(policy) + "\">";
    // After <head> where there is one; else after <html> or the doctype (nothing may precede the doctype).
    std::size_t at = end_of_tag(html, "head");
    if (at == std::string_view::npos) {
        at = end_of_tag(html, "html");
    }
    if (at == std::string_view::npos) {
        at = end_of_tag(html, "!doctype");
    }
    if (at == std::string_view::npos) {
        at = 0;
    }
    std::string out;
    out.reserve(html.size() + meta.size());
    // For "<html><head><title>" `at` is 12, so the policy lands between <head> and <title>; at 0
    // it comes before everything.
    out.append(html.substr(0, at)).append(meta).append(html.substr(at));
    return out;
}

}  // namespace vaelora::shell
