#include "catalogue/manifest_copy.hpp"

#include <memory>
#include <vector>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "net/fetch.hpp"
#include "platform/files.hpp"
#include "storage/atomic_file.hpp"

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
    auto fields = record_fields(*document, "manifest copy",
                                {"url", "etag", "last_modified", "version", "sha256", "length"});
    if (!fields) {
        return std::nullopt;
    }
    auto copy_url = read_string((*fields)[0], "url");
    auto etag = read_string((*fields)[1], "etag");
    auto last_modified = read_string((*fields)[2], "last_modified");
    auto version = read_string((*fields)[3], "version");
    auto sha256 = read_string((*fields)[4], "sha256");
    auto length = read_u64((*fields)[5], "length");
    if (!copy_url || !etag || !last_modified || !version || !sha256 || !length || *copy_url != url ||
        (etag->empty() && last_modified->empty()) || *length != size - tail_size + newline ||
        *length > MAX_MANIFEST_BYTES) {
        return std::nullopt;
    }
    return ManifestCopyTag{std::move(*copy_url), std::move(*etag),   std::move(*last_modified),
                           std::move(*version),  std::move(*sha256), *length};
}

namespace {

// The first `length` bytes of `in` in pieces; `failed` is set when the file holds fewer.
std::function<std::string_view()> pieces_of(std::ifstream& in, std::uint64_t length,
                                            std::vector<char>& buffer, bool& failed) {
    return [&in, &buffer, &failed, left = length]() mutable -> std::string_view {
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
    };
}

}  // namespace

std::expected<Manifest, LauncherError> read_manifest_copy(const fs::path& file, const ManifestCopyTag& tag,
                                                          ManifestObserver* observer) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::unexpected(LauncherError::io("cannot open " + file.string()));
    }
    std::vector<char> buffer(READ_PIECE);
    bool failed = false;
    // Every byte read is digested: the text counts only when all of it has the digest the tag names.
    Sha256 digest;
    std::function<std::string_view()> pieces = pieces_of(in, tag.length, buffer, failed);
    const std::function<std::string_view()> digested = [&] {
        std::string_view piece = pieces();
        digest.update(piece);
        return piece;
    };
    std::expected<Manifest, LauncherError> manifest;
    if (auto plain = read_plain_manifest(digested, observer); plain && !failed) {
        manifest = std::move(*plain);
    } else if (!failed) {
        // Not in the plain form: the full reader from the start, for its result or its error.
        in.clear();
        in.seekg(0);
        digest.reset();
        pieces = pieces_of(in, tag.length, buffer, failed);
        manifest = read_manifest(digested, observer);
    }
    while (!failed && !digested().empty()) {
        // what the reader left unread
    }
    if (failed) {
        return std::unexpected(LauncherError::io("cannot read " + path_text(file)));
    }
    if (digest.hex_final() != tag.sha256) {
        return std::unexpected(LauncherError::io(path_text(file) + " is damaged"));
    }
    return manifest;
}

void ManifestCopyWriter::start() {
    std::error_code ec;
    fs::create_directories(m_file.parent_path(), ec);
    // A name of its own, created exclusively: checks running at once never share a temporary file, and
    // nothing planted at a predictable name is written through.
    m_temporary = unique_temporary_path(m_file);
    platform::open_new_file(m_out, m_temporary);
    m_started = m_out.is_open();
    m_written = 0;
    m_digest.reset();
}

void ManifestCopyWriter::write(std::string_view piece) {
    if (!m_started) {
        return;
    }
    if (!m_out.write(piece.data(), static_cast<std::streamsize>(piece.size()))) {
        abandon();
        return;
    }
    m_digest.update(piece);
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
    line["version"] = tag.version;
    line["sha256"] = m_digest.hex_final();
    line["length"] = m_written;
    m_out << '\n' << line.dump(-1, ' ', false, Json::error_handler_t::replace);
    m_out.close();
    if (!m_out) {
        abandon();
        return;
    }
    std::error_code ec;
    fs::rename(m_temporary, m_file, ec);
    m_started = false;
    if (ec) {
        fs::remove(m_temporary, ec);
    }
}

std::unique_ptr<ManifestCopyWriter::Replay> ManifestCopyWriter::replay() {
    if (!m_started || !m_out.flush()) {
        return nullptr;
    }
    auto replay = std::make_unique<Replay>();
    replay->in.open(m_temporary, std::ios::binary);
    if (!replay->in) {
        return nullptr;
    }
    replay->buffer.resize(READ_PIECE);
    replay->next = pieces_of(replay->in, m_written, replay->buffer, replay->failed);
    return replay;
}

void ManifestCopyWriter::abandon() {
    if (!m_started) {
        return;
    }
    m_started = false;
    m_out.close();
    std::error_code ec;
    fs::remove(m_temporary, ec);
}

namespace {

// A header value kept only when it can be sent back as it came.
std::string validator(const ResponseHead& head, std::string_view name) {
    auto value = head.header(name);
    return value && is_valid_utf8(*value) ? std::string(*value) : std::string();
}

// How fetch_once reads a manifest sent in full while its copy is written: the quick reader first (the copy
// written so far lets the full reader start over where the text is not plain), or the full reader alone.
enum class Reading { plain_first, full };

// One request for the manifest, conditional when `tag` is given. Nothing (no manifest, no failure) when the
// server answered 304 but the copy cannot stand for the manifest, or when the copy written while reading
// failed before the full reader needed it (`replay_lost`: the request is made again with Reading::full).
std::expected<std::optional<Manifest>, LauncherError> fetch_once(
    const net::HttpClient& client, const std::string& url, const fs::path& copy_file,
    const std::optional<ManifestCopyTag>& tag, Reading way, bool& replay_lost, ManifestObserver* observer) {
    StreamedRequest request;
    request.limit = DocumentLimit{"manifest.json", MAX_MANIFEST_BYTES};
    if (tag) {
        // A server that knows the tag ignores the date beside it, so the date goes only where no tag came.
        if (!tag->etag.empty()) {
            request.headers.push_back(net::Header{"If-None-Match", tag->etag});
        } else if (!tag->last_modified.empty()) {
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
            auto arriving = [&] {
                std::string_view piece = next_piece();
                writer.write(piece);
                return piece;
            };
            std::optional<Manifest> plain;
            if (keep && way == Reading::plain_first) {
                plain = read_plain_manifest(arriving, observer);
            }
            if (plain) {
                manifest = std::move(*plain);
            } else if (keep && way == Reading::plain_first) {
                // Not in the plain form: the full reader over what the copy holds so far, then the rest as
                // it arrives, so that it sees the text exactly as sent.
                auto replay = writer.replay();
                if (!replay) {
                    replay_lost = true;
                    return std::unexpected(LauncherError::cancelled());
                }
                bool replayed = false;
                manifest = read_manifest(
                    [&] {
                        if (!replayed) {
                            std::string_view piece = replay->next();
                            if (!piece.empty()) {
                                return piece;
                            }
                            replayed = true;
                        }
                        return arriving();
                    },
                    observer);
                if (replay->failed) {
                    replay_lost = true;
                    return std::unexpected(LauncherError::cancelled());
                }
            } else {
                manifest = read_manifest(arriving, observer);
            }
            if (!manifest) {
                return std::unexpected(manifest.error());
            }
            return {};
        });
    // The reader stopped the transfer for want of its copy; any other failure is the transfer's own.
    if (replay_lost && !head && head.error() == LauncherError::cancelled()) {
        return std::nullopt;
    }
    if (!head) {
        return std::unexpected(head.error());
    }
    if (head->status == 304) {
        const std::string etag = validator(*head, "ETag");
        if (!etag.empty() && etag != tag->etag) {
            return std::nullopt;
        }
        auto stored = read_manifest_copy(copy_file, *tag, observer);
        if (!stored || stored->version != tag->version) {
            return std::nullopt;
        }
        return std::optional(std::move(*stored));
    }
    if (keep) {
        writer.finish(ManifestCopyTag{.url = url,
                                      .etag = validator(*head, "ETag"),
                                      .last_modified = validator(*head, "Last-Modified"),
                                      .version = manifest->version,
                                      .sha256 = {},
                                      .length = 0});
    } else {
        // Nothing to ask with next time: an older copy would only send validators this server ignores.
        std::error_code ec;
        fs::remove(copy_file, ec);
    }
    return std::optional(std::move(*manifest));
}

}  // namespace

std::expected<Manifest, LauncherError> fetch_manifest(const net::HttpClient& client,
                                                      std::string_view base_url, const ManifestCopyUse& copy,
                                                      ManifestObserver* observer, const RetryPolicy& retry) {
    const fs::path& copy_file = copy.file;
    if (copy_file.empty()) {
        return fetch_manifest(client, base_url, observer, retry);
    }
    const std::string url = manifest_url(base_url);
    // A copy of another release than version.txt names is not asked about: a server may answer 304 for a
    // changed manifest, and the new version would be paired with the old files.
    std::optional<ManifestCopyTag> tag;
    if (copy.conditional) {
        tag = read_copy_tag(copy_file, url);
        if (tag && tag->version != copy.version) {
            tag.reset();
        }
    }
    const DocumentLimit limit{"manifest.json", MAX_MANIFEST_BYTES};
    return with_retry(
        "fetch manifest.json", limit,
        [&]() -> std::expected<Manifest, LauncherError> {
            bool replay_lost = false;
            auto fetched =
                fetch_once(client, url, copy_file, tag, Reading::plain_first, replay_lost, observer);
            if (fetched && !*fetched) {
                // The copy cannot stand for what the server has, or could not be read back: forget it and
                // fetch the manifest whole.
                std::error_code ec;
                fs::remove(copy_file, ec);
                tag.reset();
                fetched =
                    fetch_once(client, url, copy_file, tag,
                               replay_lost ? Reading::full : Reading::plain_first, replay_lost, observer);
            }
            if (fetched && !*fetched) {
                fetched = fetch_once(client, url, copy_file, tag, Reading::full, replay_lost, observer);
            }
            if (!fetched) {
                return std::unexpected(fetched.error());
            }
            if (!*fetched) {
                return std::unexpected(LauncherError::other("fetch manifest.json failed"));
            }
            return std::move(**fetched);
        },
        retry);
}

void forget_manifest_copy(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
}

}  // namespace vaelora
