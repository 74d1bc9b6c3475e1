/*
 * Decides whether a link may be opened by its scheme alone, comparing the lower-cased text before
 * the first colon with a short list; what follows the colon is not examined.
 */
#include "core/openable_link.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "core/text.hpp"

namespace vaelora {

namespace {

// Entries must be lower case, because url_scheme folds "HTTPS:" to "https" before the comparison.
constexpr std::array<std::string_view, 4> OPENABLE_SCHEMES = {"http", "https", "mailto", "tel"};

// The URL's scheme in lower case: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
std::optional<std::string> url_scheme(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        // The first character must be a letter, so "1http:" and " http:" yield no scheme, and
        // neither does "/a:b".
        if (!letter && (i == 0 || !other)) {
            return std::nullopt;
        }
        scheme.push_back(ascii_lower(c));
    }
    return scheme;
}

}  // namespace

bool is_openable_link(std::string_view url) {
    const auto scheme = url_scheme(url);
    return scheme &&
           std::find(OPENABLE_SCHEMES.begin(), OPENABLE_SCHEMES.end(), *scheme) != OPENABLE_SCHEMES.end();
}

}  // namespace vaelora
