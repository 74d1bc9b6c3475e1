#include "catalogue/manifest_copy.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include "core/json.hpp"
#include "core/sha256.hpp"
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

// The copy's tag when `accepts` its address.
template <typename Accepts>
std::optional<ManifestCopyTag> read_tag(const fs::path& file, const Accepts& accepts) {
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
    if (!copy_url || !etag || !last_modified || !version || !sha256 || !length || !accepts(*copy_url) ||
        (etag->empty() && last_modified->empty()) || *length != size - tail_size + newline ||
        *length > MAX_MANIFEST_BYTES) {
        return std::nullopt;
    }
    return ManifestCopyTag{std::move(*copy_url), std::move(*etag),   std::move(*last_modified),
                           std::move(*version),  std::move(*sha256), *length};
}

}  // namespace

std::optional<ManifestCopyTag> read_copy_tag(const fs::path& file, std::string_view url) {
    return read_tag(file, [url](std::string_view copy_url) { return copy_url == url; });
}

std::optional<ManifestCopyTag> read_copy_tag(const fs::path& file, std::span<const std::string> urls) {
    return read_tag(
        file, [urls](std::string_view copy_url) { return std::ranges::find(urls, copy_url) != urls.end(); });
}

namespace {

// The first `length` bytes of a file in pieces; failed() once the file holds fewer.
class FilePieces {
  public:
    FilePieces(const fs::path& file, std::uint64_t length)
        : m_in(file, std::ios::binary), m_length(length), m_left(length), m_failed(!m_in) {}

    std::string_view next() {
        if (m_left == 0 || m_failed) {
            return {};
        }
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(m_left, m_buffer.size()));
        if (!m_in.read(m_buffer.data(), want)) {
            m_failed = true;  // shorter than its tag says: read as cut short
            return {};
        }
        m_left -= static_cast<std::uint64_t>(want);
        return {m_buffer.data(), static_cast<std::size_t>(want)};
    }

    void rewind() {
        if (!m_failed) {
            m_in.clear();
            m_in.seekg(0);
            m_left = m_length;
        }
    }

    [[nodiscard]] bool failed() const { return m_failed; }

  private:
    std::ifstream m_in;
    std::vector<char> m_buffer = std::vector<char>(READ_PIECE);
    std::uint64_t m_length;
    std::uint64_t m_left;
    bool m_failed;
};

// The copy's text, every byte read digested: the text counts only when all of it has the digest the tag
// names.
class StoredText : public ManifestSource {
  public:
    StoredText(const fs::path& file, std::uint64_t length) : m_pieces(file, length) {}

    std::string_view next() override {
        const std::string_view piece = m_pieces.next();
        m_digest.update(piece);
        return piece;
    }
    [[nodiscard]] bool rereadable() const override { return true; }
    void rewind() override {
        m_pieces.rewind();
        m_digest.reset();
    }
    [[nodiscard]] bool lost() const override { return m_pieces.failed(); }

    // Reads what the reader left unread; the digest of the whole text.
    [[nodiscard]] std::string finish() {
        while (!next().empty()) {
        }
        return m_digest.hex_final();
    }

  private:
    FilePieces m_pieces;
    Sha256 m_digest;
};

}  // namespace

std::expected<Manifest, LauncherError> read_manifest_copy(const fs::path& file, const ManifestCopyTag& tag,
                                                          ManifestObserver* observer) {
    StoredText text(file, tag.length);
    auto reading = read_manifest(text, observer);
    const std::string digest = text.finish();
    if (text.lost()) {
        return std::unexpected(LauncherError::io("cannot read " + path_text(file)));
    }
    if (digest != tag.sha256) {
        return std::unexpected(LauncherError::io(path_text(file) + " is damaged"));
    }
    return std::move(reading.manifest);
}

namespace {

// Writes a new copy beside the stored one while the manifest arrives; nothing of it replaces the stored
// copy unless finish() succeeds. Every failure only means that no copy is kept.
class ManifestCopyWriter {
  public:
    explicit ManifestCopyWriter(fs::path file) : m_file(std::move(file)) {}
    ~ManifestCopyWriter() { abandon(); }
    ManifestCopyWriter(const ManifestCopyWriter&) = delete;
    ManifestCopyWriter& operator=(const ManifestCopyWriter&) = delete;

    // Creates a temporary file of a unique name beside the copy (never through something already there).
    void start() {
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

    [[nodiscard]] bool started() const { return m_started; }

    void write(std::string_view piece) {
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

    // Appends the tag (its length and digest are what was written) and renames the copy into place.
    void finish(ManifestCopyTag tag) {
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

    // What was written so far, read back from the start (nothing when the copy failed): lets a reader that
    // gave up on the text start over without asking the server again.
    [[nodiscard]] std::unique_ptr<FilePieces> replay() {
        if (!m_started || !m_out.flush()) {
            return nullptr;
        }
        return std::make_unique<FilePieces>(m_temporary, m_written);
    }

  private:
    void abandon() {
        if (!m_started) {
            return;
        }
        m_started = false;
        m_out.close();
        std::error_code ec;
        fs::remove(m_temporary, ec);
    }

    fs::path m_file;
    fs::path m_temporary;
    std::ofstream m_out;
    Sha256 m_digest;
    bool m_started = false;
    std::uint64_t m_written = 0;
};

// The body of a 200 as it arrives, written into the new copy as it goes. Read again, it comes from the copy
// written so far and then from the network, so that the full reader sees the text exactly as sent.
class ArrivingText : public ManifestSource {
  public:
    // `may_replay`: false once a copy was lost, so that the full reader alone reads the text.
    ArrivingText(const NextPiece& arriving, ManifestCopyWriter& writer, bool may_replay)
        : m_arriving(arriving), m_writer(writer), m_may_replay(may_replay) {}

    std::string_view next() override {
        if (m_lost) {
            return {};
        }
        if (m_replay) {
            const std::string_view piece = m_replay->next();
            if (!piece.empty() || m_replay->failed()) {
                return piece;
            }
            m_replay.reset();
        }
        const std::string_view piece = m_arriving();
        m_writer.write(piece);
        return piece;
    }
    // Without a copy there is nothing to read again.
    [[nodiscard]] bool rereadable() const override { return m_may_replay && m_writer.started(); }
    void rewind() override {
        m_replay = m_writer.replay();
        m_lost = m_replay == nullptr;
    }
    [[nodiscard]] bool lost() const override { return m_lost || (m_replay && m_replay->failed()); }

  private:
    const NextPiece& m_arriving;
    ManifestCopyWriter& m_writer;
    bool m_may_replay;
    std::unique_ptr<FilePieces> m_replay;
    bool m_lost = false;
};

// A header value kept only when it can be sent back as it came.
std::string validator(const ResponseHead& head, std::string_view name) {
    auto value = head.header(name);
    return value && is_valid_utf8(*value) ? std::string(*value) : std::string();
}

// What one request gave, or why its answer cannot be used as it came: a 304 that the copy cannot stand
// for, or a text beyond the plain form whose copy could not be read back for the full reader.
struct ManifestAnswer {
    enum class Unusable { no, stored_copy, text_lost };

    std::expected<Manifest, LauncherError> manifest;
    Unusable unusable = Unusable::no;
};

// Whether the server sent something to ask with next time: only then is a copy kept.
bool has_validator(const ResponseHead& head) {
    return !validator(head, "ETag").empty() || !validator(head, "Last-Modified").empty();
}

// The request, conditional when `tag` is given.
StreamedRequest manifest_request(const std::optional<ManifestCopyTag>& tag) {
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
    return request;
}

// A 304: the stored copy, if it names no other ETag than the server and reads back as the release it was
// asked about.
ManifestAnswer not_modified(const ResponseHead& head, const fs::path& copy_file, const ManifestCopyTag& tag,
                            ManifestObserver* observer) {
    const std::string etag = validator(head, "ETag");
    auto stored = etag.empty() || etag == tag.etag
                      ? read_manifest_copy(copy_file, tag, observer)
                      : std::unexpected(LauncherError::other("the server names another manifest"));
    if (!stored || stored->version != tag.version) {
        return {.manifest = std::move(stored), .unusable = ManifestAnswer::Unusable::stored_copy};
    }
    return {.manifest = std::move(stored)};
}

// One request for the manifest, conditional when `tag` is given; a text sent in full is read by the full
// reader alone when `full_reader`, else by the quick route first while its copy is written.
ManifestAnswer fetch_once(const net::HttpClient& client, const std::string& url, const fs::path& copy_file,
                          const std::optional<ManifestCopyTag>& tag, bool full_reader,
                          ManifestObserver* observer) {
    ManifestCopyWriter writer(copy_file);
    ManifestReading reading{.manifest = Manifest{}, .source_lost = false};
    auto head = fetch_streamed(
        client, url, manifest_request(tag),
        [&](const ResponseHead& response, const NextPiece& next_piece) -> std::expected<void, LauncherError> {
            if (has_validator(response)) {
                writer.start();
            }
            ArrivingText text(next_piece, writer, !full_reader);
            reading = read_manifest(text, observer);
            if (!reading.manifest) {
                return std::unexpected(reading.manifest.error());
            }
            return {};
        });
    // The reader stopped the transfer for want of its copy; any other failure is the transfer's own.
    if (reading.source_lost && !head && head.error() == reading.manifest.error()) {
        return {.manifest = std::move(reading.manifest), .unusable = ManifestAnswer::Unusable::text_lost};
    }
    if (!head) {
        return {.manifest = std::unexpected(head.error())};
    }
    if (head->status == 304) {
        return not_modified(*head, copy_file, *tag, observer);
    }
    if (has_validator(*head)) {
        writer.finish(ManifestCopyTag{.url = url,
                                      .etag = validator(*head, "ETag"),
                                      .last_modified = validator(*head, "Last-Modified"),
                                      .version = reading.manifest->version,
                                      .sha256 = {},
                                      .length = 0});
    } else {
        // Nothing to ask with next time: an older copy would only send validators this server ignores.
        forget_manifest_copy(copy_file);
    }
    return {.manifest = std::move(reading.manifest)};
}

}  // namespace

std::expected<Manifest, LauncherError> fetch_manifest(const net::HttpClient& client,
                                                      std::string_view base_url, const ManifestCopyUse& copy,
                                                      ManifestObserver* observer, const RetryPolicy& retry) {
    if (copy.file.empty()) {
        return fetch_manifest(client, base_url, observer, retry);
    }
    const std::string url = manifest_url(base_url);
    // A copy of another release than version.txt names is not asked about: a server may answer 304 for a
    // changed manifest, and the new version would be paired with the old files.
    std::optional<ManifestCopyTag> tag;
    if (copy.conditional) {
        tag = read_copy_tag(copy.file, url);
        if (tag && tag->version != copy.version) {
            tag.reset();
        }
    }
    return with_retry(
        "fetch manifest.json", DocumentLimit{"manifest.json", MAX_MANIFEST_BYTES},
        [&]() -> std::expected<Manifest, LauncherError> {
            // An answer that cannot be used as it came is not a failure: the request is made again at once,
            // whole (the copy forgotten) and, where the copy was lost, for the full reader alone. Each step
            // only makes the request plainer, so an attempt makes three requests at the most.
            bool full_reader = false;
            for (;;) {
                ManifestAnswer answer = fetch_once(client, url, copy.file, tag, full_reader, observer);
                if (answer.unusable == ManifestAnswer::Unusable::no) {
                    return std::move(answer.manifest);
                }
                forget_manifest_copy(copy.file);
                tag.reset();
                full_reader = full_reader || answer.unusable == ManifestAnswer::Unusable::text_lost;
            }
        },
        retry);
}

void forget_manifest_copy(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
}

}  // namespace vaelora
