/*
 * Builds the per-platform addresses of version.txt and manifest.json and fetches each under its
 * own size limit, with retries. The version arrives as one text and is trimmed. The manifest is
 * parsed inside the download callback, so a parse error travels out through the same result as a
 * transport error.
 */
#include "catalogue/remote.hpp"

#include "core/build_config.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "net/fetch.hpp"

namespace vaelora {

namespace {

// The range ending at U+200A leaves out the zero-width space U+200B, so trimming keeps it.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string version_url(std::string_view base_url) {
    return std::string(base_url) + "/" + std::string(OS_NAME) + "/version.txt";
}

std::string manifest_url(std::string_view base_url) {
    return std::string(base_url) + "/" + std::string(OS_NAME) + "/manifest.json";
}

std::string trim_white_space(std::string_view text) {
    // One pass from the front: a sequence is only known for what it is from its first byte.
    std::size_t begin = text.size();
    // These starting values leave `begin` at or past `end` when the text is empty or all white
    // space, which gives an empty result. For " 1.2" followed by a newline, `begin` becomes 1 and
    // `end` 4, so three bytes are kept.
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Sequence sequence = decode_utf8(text.substr(at));
        if (!is_white_space(sequence.code_point)) {
            begin = std::min(begin, at);
            end = at + sequence.length;
        }
        // The loop ends only because each sequence has a length of at least one, malformed bytes
        // included.
        at += sequence.length;
    }
    return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::expected<std::string, LauncherError> fetch_remote_version(const net::HttpClient& client,
                                                               std::string_view base_url,
                                                               const RetryPolicy& retry) {
    const std::string url = version_url(base_url);
    const DocumentLimit limit{"version.txt", MAX_VERSION_BYTES};
    auto text = with_retry(
        "fetch version.txt", limit, [&] { return fetch_text(client, url, limit); }, retry);
    if (!text) {
        return std::unexpected(text.error());
    }
    return trim_white_space(*text);
}

std::expected<Manifest, LauncherError> fetch_manifest(const net::HttpClient& client,
                                                      std::string_view base_url, ManifestObserver* observer,
                                                      const RetryPolicy& retry) {
    const std::string url = manifest_url(base_url);
    const DocumentLimit limit{"manifest.json", MAX_MANIFEST_BYTES};
    return with_retry(
        "fetch manifest.json", limit,
        [&]() -> std::expected<Manifest, LauncherError> {
            // Made anew for each attempt, so nothing parsed in a failed one carries over. The
            // observer is shared by all attempts and relies on restart() to drop what it was told
            // before. The callback can return only success or an error, so the manifest leaves it
            // through this variable.
            std::expected<Manifest, LauncherError> manifest;
            auto fetched = fetch_streamed(
                client, url, StreamedRequest{.headers = {}, .not_modified_answers = false, .limit = limit},
                [&](const ResponseHead&, const NextPiece& next_piece) -> std::expected<void, LauncherError> {
                    manifest = read_manifest(next_piece, observer);
                    if (!manifest) {
                        return std::unexpected(manifest.error());
                    }
                    return {};
                });
            // Checked first, so a failed download discards a manifest that was already parsed.
            if (!fetched) {
                return std::unexpected(fetched.error());
            }
            return manifest;
        },
        retry);
}

}  // namespace vaelora
