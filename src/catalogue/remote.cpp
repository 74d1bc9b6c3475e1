#include "catalogue/remote.hpp"

#include "core/build_config.hpp"
#include "core/json.hpp"
#include "net/fetch.hpp"

namespace vaelora {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// The code point the bits of the sequence at `text[at, at + length)` make, unchecked.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t length) {
    auto b = static_cast<unsigned char>(text[at]);
    if (length == 1) {
        return b;
    }
    char32_t c = b & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    return c;
}

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    if ((lead & 0xF8) == 0xF0) {
        return 4;
    }
    return 1;
}

// Whether `sequence` is one whole, well-formed UTF-8 sequence of a White_Space code point. Anything else is
// kept: a lone byte 0x85 or 0xA0 is not U+0085 or U+00A0, and a lead byte whose sequence is cut short or
// followed by other than continuation bytes does not stand for the code point its bits would make.
bool is_white_space_sequence(std::string_view sequence) {
    if (sequence.empty()) {
        return false;
    }
    const auto lead = static_cast<unsigned char>(sequence.front());
    if (sequence.size() != sequence_length(lead) || (sequence.size() == 1 && lead >= 0x80)) {
        return false;
    }
    for (std::size_t i = 1; i < sequence.size(); ++i) {
        if (!is_continuation(static_cast<unsigned char>(sequence[i]))) {
            return false;
        }
    }
    // The shortest form only: an overlong encoding of a space is not a space.
    constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    const char32_t c = decode_at(sequence, 0, sequence.size());
    return c >= SMALLEST[sequence.size()] && is_white_space(c);
}

}  // namespace

std::string version_url(std::string_view base_url) {
    return std::string(base_url) + "/" + std::string(OS_NAME) + "/version.txt";
}

std::string manifest_url(std::string_view base_url) {
    return std::string(base_url) + "/" + std::string(OS_NAME) + "/manifest.json";
}

std::string trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length =
            std::min(sequence_length(static_cast<unsigned char>(text[begin])), text.size() - begin);
        if (!is_white_space_sequence(text.substr(begin, length))) {
            break;
        }
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) {
            --start;
        }
        if (!is_white_space_sequence(text.substr(start, end - start))) {
            break;
        }
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::expected<std::string, LauncherError> fetch_remote_version(const net::HttpClient& client,
                                                               std::string_view base_url) {
    const std::string url = version_url(base_url);
    auto text = with_retry("fetch version.txt", [&] { return fetch_text(client, url); });
    if (!text) {
        return std::unexpected(text.error());
    }
    return trim_white_space(*text);
}

std::expected<Manifest, LauncherError> fetch_manifest(const net::HttpClient& client,
                                                      std::string_view base_url) {
    const std::string url = manifest_url(base_url);
    auto text = with_retry("fetch manifest.json", [&] { return fetch_text(client, url); });
    if (!text) {
        return std::unexpected(text.error());
    }
    return parse_manifest(*text);
}

}  // namespace vaelora
