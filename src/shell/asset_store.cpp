/*
 * Serves the packed page from memory. AssetStore::create checks the asset table and indexes it by
 * path; serve then turns a request path into a key, unpacks that asset's Brotli data and picks a
 * content type from its bytes or its name. An unknown path gets the index page, so serve reports
 * an error only when decoding fails. url_path and percent_decode handle the text of addresses, and
 * serve does its own percent-decoding.
 */
#include "shell/asset_store.hpp"

#include <array>
#include <cstdint>

#include <brotli/decode.h>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace vaelora::shell {

namespace {

// The fallback for unknown paths; create refuses a table without it, and serve relies on that.
constexpr std::string_view PAGE = "/index.html";

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct Signature {
    std::size_t offset;
    std::string_view magic;
};

// Two parts are needed for RIFF files, where the first four bytes are shared and the format name
// stands at offset 8. The sv literals keep the zero bytes inside a magic, which a plain C string
// would cut off.
struct SniffRule {
    std::array<Signature, 2> parts;  // both must match; an empty magic matches anything
    const char* type;
};

using namespace std::string_view_literals;

// Formats a web page ships whose bytes name them unambiguously.
const SniffRule SNIFF_RULES[] = {
    {{{{0, "\x89PNG\r\n\x1A\n"sv}, {0, ""sv}}}, "image/png"},
    {{{{0, "\xFF\xD8\xFF"sv}, {0, ""sv}}}, "image/jpeg"},
    {{{{0, "GIF87a"sv}, {0, ""sv}}}, "image/gif"},
    {{{{0, "GIF89a"sv}, {0, ""sv}}}, "image/gif"},
    {{{{0, "RIFF"sv}, {8, "WEBP"sv}}}, "image/webp"},
    {{{{0, "RIFF"sv}, {8, "WAVE"sv}}}, "audio/x-wav"},
    {{{{0, "\x00\x00\x01\x00"sv}, {0, ""sv}}}, "image/x-icon"},
    {{{{0, "OggS"sv}, {0, ""sv}}}, "audio/ogg"},
    {{{{0, "ID3"sv}, {0, ""sv}}}, "audio/mpeg"},
    {{{{0, "fLaC"sv}, {0, ""sv}}}, "audio/x-flac"},
    {{{{0, "wOFF"sv}, {0, ""sv}}}, "font/woff"},
    {{{{0, "wOF2"sv}, {0, ""sv}}}, "font/woff2"},
    {{{{0, "\x00\x61\x73\x6D"sv}, {0, ""sv}}}, "application/wasm"},
};

// The first rule whose parts all match wins; nullptr means the bytes are not recognised.
const char* sniff(std::string_view bytes) {
    for (const auto& rule : SNIFF_RULES) {
        bool all = true;
        for (const auto& part : rule.parts) {
            if (part.magic.empty()) {
                continue;
            }
            // The length check comes first because substr throws when the offset lies beyond the
            // end. A RIFF rule needs at least 8 + 4 = 12 bytes.
            if (bytes.size() < part.offset + part.magic.size() ||
                bytes.substr(part.offset, part.magic.size()) != part.magic) {
                all = false;
                break;
            }
        }
        if (all) {
            return rule.type;
        }
    }
    return nullptr;
}

struct ExtensionType {
    std::string_view extension;
    const char* type;
};

// Extensions are stored in lower case with their dot, the form by_extension compares against.
const ExtensionType EXTENSION_TYPES[] = {
    {".html", "text/html"},        {".htm", "text/html"},        {".js", "text/javascript"},
    {".mjs", "text/javascript"},   {".css", "text/css"},         {".svg", "image/svg+xml"},
    {".json", "application/json"}, {".map", "application/json"}, {".txt", "text/plain"},
    {".png", "image/png"},         {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},         {".webp", "image/webp"},      {".ico", "image/x-icon"},
    {".wav", "audio/x-wav"},       {".ogg", "audio/ogg"},        {".mp3", "audio/mpeg"},
    {".woff", "font/woff"},        {".woff2", "font/woff2"},     {".wasm", "application/wasm"},
};

// Looks for the dot only in the last path segment, so "/v1.2/readme" has no extension.
// "/app.min.JS" gives ".js" after lowering.
const char* by_extension(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return "application/octet-stream";
    }
    const std::string ext = ascii_lower(std::string(name.substr(dot)));
    for (const auto& entry : EXTENSION_TYPES) {
        if (entry.extension == ext) {
            return entry.type;
        }
    }
    return "application/octet-stream";
}

}  // namespace

// Rejects a key without a leading slash, a repeated key and a table without the index page; an
// empty table fails on the last check.
std::expected<AssetStore, std::string> AssetStore::create(std::span<const PackedAsset> assets) {
    AssetStore store(assets);
    for (std::size_t i = 0; i < assets.size(); ++i) {
        const auto& path = assets[i].path;
        if (path.empty() || path.front() != '/') {
            return std::unexpected("asset key does not start with '/': " + std::string(path));
        }
        // emplace leaves an existing entry alone and returns false, which is how a duplicate shows
        // up.
        if (!store.m_index.emplace(path, i).second) {
            return std::unexpected("asset key appears twice: " + std::string(path));
        }
    }
    if (store.find(PAGE) == nullptr) {
        return std::unexpected(std::string("the asset store has no ") + std::string(PAGE));
    }
    return store;
}

// The index maps a key to a position in m_assets. Keys are matched exactly, leading slash
// included.
const PackedAsset* AssetStore::find(std::string_view key) const {
    auto it = m_index.find(key);
    return it == m_index.end() ? nullptr : &m_assets[it->second];
}

std::expected<ServedAsset, std::string> AssetStore::serve(std::string_view request_path) const {
    // Removes one trailing slash before decoding, so an encoded "%2F" at the end is not treated as
    // one. "/" becomes empty and then "index.html".
    if (!request_path.empty() && request_path.back() == '/') {
        request_path.remove_suffix(1);
    }
    std::string path = percent_decode(request_path);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }

    const PackedAsset* asset = nullptr;
    // For "/about" this tries "/about", "/about.html" and "/about/index.html", and the first hit
    // wins.
    for (const std::string& candidate : {"/" + path, "/" + path + ".html", "/" + path + "/index.html"}) {
        asset = find(candidate);
        if (asset != nullptr) {
            break;
        }
    }
    if (asset == nullptr) {
        asset = find(PAGE);
    }

    auto body = brotli_decode(asset->brotli);
    if (!body) {
        return std::unexpected("cannot decode " + std::string(asset->path) + ": " + body.error());
    }
    ServedAsset served;
    served.path = asset->path;
    // Uses the key that was found, not the request, so "/about" served from "/about.html" is typed
    // as HTML. This must come before the body is moved away.
    served.content_type = content_type_for(served.path, *body);
    served.body = std::move(*body);
    return served;
}

std::string_view url_path(std::string_view url) {
    auto end = url.find_first_of("?#");
    if (end != std::string_view::npos) {
        url = url.substr(0, end);
    }
    auto scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos) {
        auto path_start = url.find('/', scheme_end + 3);
        return path_start == std::string_view::npos ? std::string_view() : url.substr(path_start);
    }
    auto colon = url.find(':');
    // The colon counts as a scheme mark only before any slash: "app:page" gives "page", while
    // "/a:b" is returned whole.
    if (colon != std::string_view::npos && url.find('/') > colon) {
        return url.substr(colon + 1);  // "scheme:path"
    }
    return url;
}

// Decodes to raw bytes first and to UTF-8 at the end, because one character may span several
// escapes, as in "%C3%A9". A malformed or cut-off escape such as "%zz" or a final "%2" stays as
// written.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return decode_utf8_lossy(bytes);
}

// Requires exactly one complete stream: input that ends early and bytes left over afterwards are
// both errors, and any partial output is dropped.
std::expected<std::string, std::string> brotli_decode(std::span<const unsigned char> stream) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) {
        return std::unexpected(std::string("out of memory"));
    }
    std::string out;
    const std::uint8_t* next_in = stream.data();
    std::size_t available_in = stream.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // Each round offers a fresh 64 KiB chunk and appends only the part that was filled. The
    // decoder moves next_in and available_in forward itself, so the next round continues where
    // this one stopped.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::array<std::uint8_t, 64 * 1024> chunk;
        std::uint8_t* next_out = chunk.data();
        std::size_t available_out = chunk.size();
        result =
            BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    }
    std::string error;
    if (result == BROTLI_DECODER_RESULT_ERROR) {
        error = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
    } else if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
        // The whole input was offered from the start, so a request for more means that it is
        // incomplete.
        error = "the stream is cut short";
    } else if (available_in != 0) {
        error = "bytes follow the end of the stream";
    }
    // The error text has been copied out of the decoder state by now, and all outcomes of the loop
    // pass through this one release.
    BrotliDecoderDestroyInstance(state);
    if (!error.empty()) {
        return std::unexpected(error);
    }
    return out;
}

// Content goes before name: PNG bytes stored as "photo.jpg" are served as image/png. Names ending
// in ".svg" skip the sniffing, and formats without a signature, such as CSS or scripts, fall
// through to the extension.
std::string content_type_for(std::string_view path, std::string_view bytes) {
    if (ends_with(path, ".svg")) {
        return by_extension(path);
    }
    if (const char* sniffed = sniff(bytes)) {
        return sniffed;
    }
    return by_extension(path);
}

}  // namespace vaelora::shell
