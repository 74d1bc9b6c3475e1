#include "catalogue/manifest_copy.hpp"

#include <vector>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "net/fetch.hpp"

namespace vaelora {

namespace fs = std::filesystem;

namespace {

// The tag is one short line; a longer end of file is no copy of ours.
constexpr std::size_t MAX_TAG_BYTES = 16 * 1024;
constexpr std::size_t READ_PIECE = 64 * 1024;

}  // namespace

std::optional<ManifestCopyTag> read_copy_tag(const fs::path& file, std::string_view url) {
    std::ifstream in(file, std::ios::binary);
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (!in || ec || size == 0) {
        return std::nullopt;
    }
    const std::uint64_t tail_size = std::min<std::uint64_t>(size, MAX_TAG_BYTES);
    std::string tail(tail_size, '\0');
    in.seekg(static_cast<std::streamoff>(size - tail_size));
    if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) {
        return std::nullopt;
    }
    const auto newline = tail.rfind('\n');
    if (newline == std::string::npos) {
        return std::nullopt;
    }
    auto document = parse_strict(std::string_view(tail).substr(newline + 1));
    if (!document || !document->is_object()) {
        return std::nullopt;
    }
    auto fields = record_fields(*document, "manifest copy", {"url", "etag", "last_modified", "length"});
    if (!fields) {
        return std::nullopt;
    }
    auto copy_url = read_string((*fields)[0], "url");
    auto etag = read_string((*fields)[1], "etag");
    auto last_modified = read_string((*fields)[2], "last_modified");
    auto length = read_u64((*fields)[3], "length");
    if (!copy_url || !etag || !last_modified || !length || *copy_url != url ||
        (etag->empty() && last_modified->empty()) || *length != size - tail_size + newline) {
        return std::nullopt;
    }
    return ManifestCopyTag{std::move(*copy_url), std::move(*etag), std::move(*last_modified), *length};
}

std::expected<Manifest, LauncherError> read_manifest_copy(const fs::path& file, const ManifestCopyTag& tag) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::unexpected(LauncherError::io("cannot open " + file.string()));
    }
    std::vector<char> buffer(READ_PIECE);
    std::uint64_t left = tag.length;
    bool failed = false;
    auto manifest = read_manifest([&]() -> std::string_view {
        if (left == 0 || failed) {
            return {};
        }
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size()));
        if (!in.read(buffer.data(), want)) {
            failed = true;  // shorter than its tag says: read as cut short
            return {};
        }
        left -= static_cast<std::uint64_t>(want);
        return std::string_view(buffer.data(), static_cast<std::size_t>(want));
    });
    if (failed) {
        return std::unexpected(LauncherError::io("cannot read " + file.string()));
    }
    return manifest;
}

fs::path ManifestCopyWriter::temporary() const {
    fs::path temp = m_file;
    temp += ".tmp";
    return temp;
}

void ManifestCopyWriter::start() {
    std::error_code ec;
    fs::create_directories(m_file.parent_path(), ec);
    m_out.open(temporary(), std::ios::binary | std::ios::trunc);
    m_started = m_out.is_open();
    m_written = 0;
}

void ManifestCopyWriter::write(std::string_view piece) {
    if (m_started && !m_out.write(piece.data(), static_cast<std::streamsize>(piece.size()))) {
        abandon();
        return;
    }
    m_written += piece.size();
}

void ManifestCopyWriter::finish(ManifestCopyTag tag) {
    if (!m_started) {
        return;
    }
    Json line = Json::object();
    line["url"] = tag.url;
    line["etag"] = tag.etag;
    line["last_modified"] = tag.last_modified;
    line["length"] = m_written;
    m_out << '\n' << line.dump(-1, ' ', false, Json::error_handler_t::replace);
    m_out.close();
    if (!m_out) {
        abandon();
        return;
    }
    std::error_code ec;
    fs::rename(temporary(), m_file, ec);
    m_started = false;
    if (ec) {
        fs::remove(temporary(), ec);
    }
}

void ManifestCopyWriter::abandon() {
    if (!m_started) {
        return;
    }
    m_started = false;
    m_out.close();
    std::error_code ec;
    fs::remove(temporary(), ec);
}

namespace {

// A header value kept only when it can be sent back as it came.
std::string validator(const ResponseHead& head, std::string_view name) {
    auto value = head.header(name);
    return value && is_valid_utf8(*value) ? std::string(*value) : std::string();
}

// One request for the manifest, conditional when `tag` is given. Nothing (no manifest, no failure) when the
// server answered 304 but the copy cannot stand for the manifest.
std::expected<std::optional<Manifest>, LauncherError> fetch_once(const net::HttpClient& client,
                                                                 const std::string& url,
                                                                 const fs::path& copy_file,
                                                                 const std::optional<ManifestCopyTag>& tag) {
    StreamedRequest request;
    if (tag) {
        if (!tag->etag.empty()) {
            request.headers.push_back(net::Header{"If-None-Match", tag->etag});
        }
        if (!tag->last_modified.empty()) {
            request.headers.push_back(net::Header{"If-Modified-Since", tag->last_modified});
        }
        request.not_modified_answers = true;
    }
    ManifestCopyWriter writer(copy_file);
    std::expected<Manifest, LauncherError> manifest;
    bool keep = false;
    auto head = fetch_streamed(
        client, url, request,
        [&](const ResponseHead& response, const NextPiece& next_piece) -> std::expected<void, LauncherError> {
            keep = !validator(response, "ETag").empty() || !validator(response, "Last-Modified").empty();
            if (keep) {
                writer.start();
            }
            manifest = read_manifest([&] {
                std::string_view piece = next_piece();
                writer.write(piece);
                return piece;
            });
            if (!manifest) {
                return std::unexpected(manifest.error());
            }
            return {};
        });
    if (!head) {
        return std::unexpected(head.error());
    }
    if (head->status == 304) {
        const std::string etag = validator(*head, "ETag");
        if (!etag.empty() && etag != tag->etag) {
            return std::nullopt;
        }
        auto stored = read_manifest_copy(copy_file, *tag);
        if (!stored) {
            return std::nullopt;
        }
        return std::optional(std::move(*stored));
    }
    if (keep) {
        writer.finish(ManifestCopyTag{url, validator(*head, "ETag"), validator(*head, "Last-Modified"), 0});
    } else {
        // Nothing to ask with next time: an older copy would only send validators this server ignores.
        std::error_code ec;
        fs::remove(copy_file, ec);
    }
    return std::optional(std::move(*manifest));
}

}  // namespace

std::expected<Manifest, LauncherError> fetch_manifest(const net::HttpClient& client,
                                                      std::string_view base_url, const fs::path& copy_file) {
    if (copy_file.empty()) {
        return fetch_manifest(client, base_url);
    }
    const std::string url = manifest_url(base_url);
    std::optional<ManifestCopyTag> tag = read_copy_tag(copy_file, url);
    return with_retry("fetch manifest.json", [&]() -> std::expected<Manifest, LauncherError> {
        auto fetched = fetch_once(client, url, copy_file, tag);
        if (fetched && !*fetched) {
            // The copy cannot stand for what the server has: forget it and fetch the manifest whole.
            std::error_code ec;
            fs::remove(copy_file, ec);
            tag.reset();
            fetched = fetch_once(client, url, copy_file, tag);
        }
        if (!fetched) {
            return std::unexpected(fetched.error());
        }
        return std::move(**fetched);
    });
}

}  // namespace vaelora
