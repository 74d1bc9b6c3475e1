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

// The code point of the sequence at `text[at, at + length)`; input is valid UTF-8 (lossily decoded).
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
        if (!is_white_space(decode_at(text, begin, length))) {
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
        std::size_t length = end - start;
        if (length != sequence_length(static_cast<unsigned char>(text[start])) ||
            !is_white_space(decode_at(text, start, length))) {
            break;
        }
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::expected<std::string, LauncherError> fetch_remote_version(const net::HttpClient& client,
                                                               std::string_view base_url) {
    const std::string url = version_url(base_url);
    auto text = with_retry("fetch version.txt", [&] {
        return fetch_text(client, url, DocumentLimit{"version.txt", MAX_VERSION_BYTES});
    });
    if (!text) {
        return std::unexpected(text.error());
    }
    return trim_white_space(*text);
}

std::expected<Manifest, LauncherError> fetch_manifest(const net::HttpClient& client,
                                                      std::string_view base_url) {
    const std::string url = manifest_url(base_url);
    return with_retry("fetch manifest.json", [&]() -> std::expected<Manifest, LauncherError> {
        std::expected<Manifest, LauncherError> manifest;
        auto fetched = fetch_streamed(client, url,
                                      [&](const NextPiece& next_piece) -> std::expected<void, LauncherError> {
                                          manifest = read_manifest(next_piece);
                                          if (!manifest) {
                                              return std::unexpected(manifest.error());
                                          }
                                          return {};
                                      });
        if (!fetched) {
            return std::unexpected(fetched.error());
        }
        return manifest;
    });
}

}  // namespace vaelora
