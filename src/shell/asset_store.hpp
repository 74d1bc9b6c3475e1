#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vaelora::shell {

// One file of the page as the build packed it: its key ("/index.html", "/assets/index-1a2b.js"), its bytes
// as one brotli stream, and for scripts the digest record "'sha256-<base64>'" (empty for other files).
struct PackedAsset {
    std::string_view path;
    std::span<const unsigned char> brotli;
    std::string_view csp_hash;
};

// A file ready to hand to the web view.
struct ServedAsset {
    std::string path;  // the key that was served, e.g. "/index.html" for an unknown path
    std::string content_type;
    std::string body;
};

// The page's files compiled into the executable, served from memory.
class AssetStore {
  public:
    // Indexes the packed table. Fails when a key repeats or the page itself ("/index.html") is missing.
    [[nodiscard]] static std::expected<AssetStore, std::string> create(std::span<const PackedAsset> assets);

    // Answers a request for `request_path` (the path of a URL of the page's origin, still percent-encoded).
    // A path that names no file gets the page. Fails only when a stored stream cannot be decoded.
    [[nodiscard]] std::expected<ServedAsset, std::string> serve(std::string_view request_path) const;

    // The stored entry under an exact key, or null.
    [[nodiscard]] const PackedAsset* find(std::string_view key) const;
    [[nodiscard]] std::span<const PackedAsset> entries() const { return m_assets; }

  private:
    explicit AssetStore(std::span<const PackedAsset> assets) : m_assets(assets) {}

    std::span<const PackedAsset> m_assets;
    std::unordered_map<std::string_view, std::size_t> m_index;
};

// The path of a URL ("vaelora://app/a/b?x#y" gives "/a/b"), without query or fragment, still encoded.
[[nodiscard]] std::string_view url_path(std::string_view url);

// Percent-decodes `text`; a "%" not followed by two hexadecimal digits stays as it is, and byte sequences
// that are not valid UTF-8 become U+FFFD.
[[nodiscard]] std::string percent_decode(std::string_view text);

// Decodes one whole brotli stream.
[[nodiscard]] std::expected<std::string, std::string> brotli_decode(std::span<const unsigned char> stream);

// The content type of a served file: by its bytes' signature where they tell (images, sounds, fonts), else by
// the name's extension; an ".svg" name always by its extension.
[[nodiscard]] std::string content_type_for(std::string_view path, std::string_view bytes);

}  // namespace vaelora::shell
