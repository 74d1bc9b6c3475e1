#include "download/delta_transfer.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "catalogue/chunk_index.hpp"
#include "catalogue/chunker.hpp"
#include "catalogue/data_path.hpp"
#include "catalogue/manifest_copy.hpp"
#include "core/build_config.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/thread_start.hpp"
#include "download/digest_behind.hpp"
#include "download/transfer_paths.hpp"
#include "storage/install_location.hpp"

namespace vaelora {

namespace {

namespace fs = std::filesystem;

// Local copies move in pieces of this size.
constexpr std::size_t COPY_BUFFER = 1024 * 1024;

bool is_lower_hex_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The chunk index of one content: fetched whole into memory, refused beyond `limit` bytes.
class IndexSink : public net::BodySink {
  public:
    IndexSink(std::uint64_t limit, RateLimit& rate_limit, const std::atomic<bool>& cancel)
        : m_limit(limit), m_rate_limit(rate_limit), m_cancel(cancel) {}

    std::expected<void, LauncherError> on_response(unsigned status) override {
        m_status = status;
        if (status != 200) {
            return std::unexpected(LauncherError::other("no chunk index"));
        }
        return {};
    }
    std::expected<void, LauncherError> on_data(std::span<const std::byte> piece) override {
        if (m_cancel.load(std::memory_order_acquire) || !m_rate_limit.acquire(piece.size(), m_cancel)) {
            return std::unexpected(LauncherError::cancelled());
        }
        if (piece.size() > m_limit - m_text.size()) {
            m_too_large = true;
            return std::unexpected(LauncherError::other("chunk index too large"));
        }
        m_text.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return {};
    }
    [[nodiscard]] std::string text() && { return std::move(m_text); }
    [[nodiscard]] bool too_large() const { return m_too_large; }
    // The server said it has no index for anyone (a 4xx): not a failure of this address or this moment.
    [[nodiscard]] bool refused() const { return m_status >= 300 && m_status < 500; }

  private:
    std::uint64_t m_limit;
    unsigned m_status = 0;  // nothing answered yet
    bool m_too_large = false;
    RateLimit& m_rate_limit;
    const std::atomic<bool>& m_cancel;
    std::string m_text;
};

// Whether `bytes` are the chunk the index describes.
bool chunk_matches(Sha256& digest, std::span<const std::byte> bytes, const ChunkRecord& chunk) {
    digest.update(bytes);
    return chunk_digest_final(digest) == chunk.digest;
}

// Chunks of the old copy by digest: the first 8 bytes of a digest are as good a hash as any.
struct DigestHash {
    std::size_t operator()(const ChunkDigest& digest) const {
        std::size_t h = 0;
        for (std::size_t i = 0; i < sizeof h; ++i) {
            h = (h << 8) | digest[i];
        }
        return h;
    }
};

// What a rebuild found wrong on the server's side: the file then goes whole.
enum class RangeFault { none, ignored_range, refused, damaged };

// Writes the new file's bytes in order: to the temporary file, into its digest, and into the job's count.
// Pieces are gathered in `space()`, one half of the rebuild's buffer after the other, so that the half the
// digest may still be reading is never refilled.
class RebuildWriter {
  public:
    // `length`: the bytes already in the file; `buffer`: the rebuild's, each half holding any one chunk.
    RebuildWriter(platform::File& out, JobProgress& progress, std::uint64_t length,
                  std::span<std::byte> buffer)
        : m_out(out), m_progress(progress), m_length(length), m_written_back(length), m_buffer(buffer) {}

    // Where the next piece goes: the half the last `put` did not take (the same half again if nothing was
    // put from it).
    std::span<std::byte> space() {
        if (!m_handed_out) {
            m_second = !m_second;
            m_handed_out = true;
        }
        const std::size_t half = m_buffer.size() / 2;
        return m_buffer.subspan(m_second ? half : 0, half);
    }

    std::expected<void, LauncherError> put(std::span<const std::byte> bytes, bool local) {
        auto written = m_out.write(bytes);
        if (!written) {
            if (m_out.disk_full()) {
                m_progress.disk_full.store(true, std::memory_order_release);
            }
            return written;
        }
        m_length += bytes.size();
        if (m_length - m_written_back >= WRITE_BACK_STEP) {
            m_out.start_write_back(m_written_back);
            m_written_back = m_length;
        }
        m_digest.add(bytes);  // waits until the other half is digested: it may be filled next
        m_handed_out = false;
        m_progress.completed_bytes.fetch_add(bytes.size(), std::memory_order_relaxed);
        if (local) {
            m_progress.local_bytes.fetch_add(bytes.size(), std::memory_order_release);
        }
        return {};
    }
    // Bytes already in the file (a checked prefix of an earlier attempt).
    void kept(std::span<const std::byte> bytes) {
        m_digest.add(bytes);
        m_digest.settle();  // the caller reads the next kept chunk into the same bytes
        m_progress.completed_bytes.fetch_add(bytes.size(), std::memory_order_relaxed);
        m_progress.local_bytes.fetch_add(bytes.size(), std::memory_order_release);
    }
    [[nodiscard]] std::string hex_final() { return m_digest.hex_final(); }
    // The file is complete: the disk starts on what it has not been asked to write yet.
    void complete() {
        if (m_length >= WRITE_BACK_STEP) {
            m_out.start_write_back(m_written_back);
        }
    }

  private:
    platform::File& m_out;
    JobProgress& m_progress;
    std::uint64_t m_length;
    std::uint64_t m_written_back;
    std::span<std::byte> m_buffer;
    bool m_second = true;
    bool m_handed_out = false;
    DigestBehind m_digest;  // last: its thread ends before the buffer's users are gone
};

// One ranged response covering consecutive chunks: each chunk is gathered, checked against its digest and
// only then written, so the temporary file never holds an unchecked byte.
class RangeSink : public net::BodySink {
  public:
    RangeSink(std::span<const ChunkRecord> chunks, RebuildWriter& writer, RateLimit& rate_limit,
              const std::atomic<bool>& cancel)
        : m_chunks(chunks), m_writer(writer), m_rate_limit(rate_limit), m_cancel(cancel) {}

    std::expected<void, LauncherError> on_response(unsigned status) override {
        if (status == 206) {
            return {};
        }
        m_fault = status == 200 ? RangeFault::ignored_range : RangeFault::refused;
        return std::unexpected(LauncherError::other("range refused"));
    }

    std::expected<void, LauncherError> on_data(std::span<const std::byte> piece) override {
        if (m_cancel.load(std::memory_order_acquire) || !m_rate_limit.acquire(piece.size(), m_cancel)) {
            return std::unexpected(LauncherError::cancelled());
        }
        while (!piece.empty()) {
            if (m_next == m_chunks.size()) {
                m_fault = RangeFault::damaged;  // more than was asked for
                return std::unexpected(LauncherError::other("range overrun"));
            }
            const ChunkRecord& chunk = m_chunks[m_next];
            const std::span<std::byte> space = m_writer.space();
            const std::size_t take = std::min<std::size_t>(piece.size(), chunk.size - m_filled);
            std::copy_n(piece.begin(), take, space.begin() + static_cast<std::ptrdiff_t>(m_filled));
            m_filled += take;
            piece = piece.subspan(take);
            if (m_filled < chunk.size) {
                break;
            }
            const auto bytes = std::span<const std::byte>(space).first(chunk.size);
            if (!chunk_matches(m_chunk_digest, bytes, chunk)) {
                m_fault = RangeFault::damaged;
                return std::unexpected(LauncherError::other("damaged chunk"));
            }
            if (auto put = m_writer.put(bytes, false); !put) {
                m_local_failure = true;
                return put;
            }
            m_filled = 0;
            ++m_next;
        }
        return {};
    }

    [[nodiscard]] RangeFault fault() const { return m_fault; }
    [[nodiscard]] bool complete() const { return m_next == m_chunks.size(); }
    [[nodiscard]] bool local_failure() const { return m_local_failure; }

  private:
    std::span<const ChunkRecord> m_chunks;
    RebuildWriter& m_writer;
    RateLimit& m_rate_limit;
    const std::atomic<bool>& m_cancel;
    Sha256 m_chunk_digest;
    std::size_t m_next = 0;
    std::size_t m_filled = 0;
    RangeFault m_fault = RangeFault::none;
    bool m_local_failure = false;
};

// Where each chunk of the new content comes from.
struct Step {
    enum class From { kept, local, fetched } from;
    // For local chunks: where they lie in the old copy.
    std::uint64_t old_offset = 0;
};

// Reads exactly buffer.size() bytes at `offset`; false when the file ends first.
std::expected<bool, LauncherError> read_exactly(platform::File& file, std::uint64_t offset,
                                                std::span<std::byte> buffer) {
    while (!buffer.empty()) {
        auto got = file.read_at(offset, buffer);
        if (!got) {
            return std::unexpected(got.error());
        }
        if (*got == 0) {
            return false;
        }
        offset += *got;
        buffer = buffer.subspan(*got);
    }
    return true;
}

// Chunks `length` bytes of `file` from `begin` as one file would be chunked, their offsets counted from the
// file's start; false when the file cannot be read or ends first.
bool chunk_range(platform::File& file, std::uint64_t begin, std::uint64_t length, std::span<std::byte> buffer,
                 const std::atomic<bool>& cancel_flag, std::vector<ChunkRecord>& out) {
    Chunker chunker;
    std::vector<ChunkRecord> found;
    const auto take = [&] {
        for (ChunkRecord chunk : found) {
            chunk.offset += begin;
            out.push_back(chunk);
        }
        found.clear();
    };
    for (std::uint64_t at = begin; at < begin + length;) {
        if (cancel_flag.load(std::memory_order_acquire)) {
            return false;
        }
        const auto piece = buffer.first(
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), begin + length - at)));
        auto got = file.read_at(at, piece);
        if (!got || *got == 0) {
            return false;
        }
        chunker.update(piece.first(*got), found);
        take();
        at += *got;
    }
    chunker.finish(found);
    take();
    return true;
}

// The old copy's chunks. Digesting is most of a rebuild's work, so the two halves of a large copy are
// chunked at once, the second on a thread of its own; the first chunks of the second half come out cut
// differently than one pass would cut them, and the look beside neighbours finds their bytes all the same.
// Nothing when the copy cannot be read.
std::expected<std::optional<std::vector<ChunkRecord>>, LauncherError> chunk_old_copy(
    platform::File& old, std::span<std::byte> buffer, const std::atomic<bool>& cancel_flag) {
    const std::uint64_t size = old.size();
    const std::uint64_t half = size / 2;
    std::vector<ChunkRecord> first;
    std::vector<ChunkRecord> second;
    bool second_ok = false;
    bool first_ok = false;
    {
        std::jthread helper;
        try {
            helper = start_thread([&] {
                // Its own, smaller buffer: the rebuild's peak memory stays near a whole download's.
                std::vector<std::byte> own(COPY_BUFFER / 4);
                second_ok = chunk_range(old, half, size - half, own, cancel_flag, second);
            });
        } catch (...) {
            // No thread: the second half is chunked after the first.
        }
        first_ok = chunk_range(old, 0, half, buffer, cancel_flag, first);
        if (!helper.joinable()) {
            second_ok = first_ok && chunk_range(old, half, size - half, buffer, cancel_flag, second);
        }
    }
    if (cancel_flag.load(std::memory_order_acquire)) {
        return std::unexpected(LauncherError::cancelled());
    }
    if (!first_ok || !second_ok) {
        return std::nullopt;
    }
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// After an edit the chunker needs a chunk or two to fall back into step, so chunks next to the edit can
// hold old bytes at boundaries the old copy's own chunking never made. A wanted chunk is therefore also
// looked for in the old copy right after the bytes its predecessor comes from, and right before those its
// successor comes from, spreading out from every chunk found until a look fails. Each try reads and digests
// one chunk, and only a fetched chunk beside a local one is tried. Returns the bytes no longer fetched.
std::uint64_t found_beside_neighbours(platform::File& old, std::span<const ChunkRecord> chunks,
                                      std::size_t first, std::vector<Step>& steps,
                                      std::vector<std::byte>& buffer) {
    if (chunks.empty()) {
        return 0;
    }
    Sha256 digest;
    const auto holds = [&](std::uint64_t at, const ChunkRecord& chunk) {
        auto bytes = std::span(buffer).first(chunk.size);
        auto read = read_exactly(old, at, bytes);
        return read && *read && chunk_matches(digest, bytes, chunk);
    };
    std::uint64_t saved = 0;
    const auto take = [&](std::size_t i, std::uint64_t at) {
        steps[i] = Step{Step::From::local, at};
        saved += chunks[i].size;
    };
    for (std::size_t i = first + 1; i < chunks.size(); ++i) {
        const Step& before = steps[i - 1];
        if (steps[i].from == Step::From::fetched && before.from == Step::From::local) {
            const std::uint64_t at = before.old_offset + chunks[i - 1].size;
            if (holds(at, chunks[i])) {
                take(i, at);
            }
        }
    }
    for (std::size_t i = chunks.size() - 1; i > first; --i) {
        const Step& after = steps[i];
        const std::size_t k = i - 1;
        if (steps[k].from == Step::From::fetched && after.from == Step::From::local &&
            after.old_offset >= chunks[k].size) {
            const std::uint64_t at = after.old_offset - chunks[k].size;
            if (holds(at, chunks[k])) {
                take(k, at);
            }
        }
    }
    return saved;
}

// The longest chunk: the rebuild's buffer holds any one chunk whole.
std::uint32_t longest_chunk(const std::vector<ChunkRecord>& chunks) {
    std::uint32_t longest = 0;
    for (const auto& chunk : chunks) {
        longest = std::max(longest, chunk.size);
    }
    return longest;
}

// Where the old copy holds each chunk, by the chunk's digest.
using OldChunks = std::unordered_map<ChunkDigest, std::uint64_t, DigestHash>;

// The old copy's chunks by digest; nothing when the copy cannot be read.
std::expected<std::optional<OldChunks>, LauncherError> old_chunk_offsets(
    platform::File& old, std::span<std::byte> buffer, std::size_t expected_count,
    const std::atomic<bool>& cancel_flag) {
    auto found = chunk_old_copy(old, buffer, cancel_flag);
    if (!found) {
        return std::unexpected(found.error());
    }
    if (!*found) {
        return std::nullopt;
    }
    OldChunks offsets;
    offsets.reserve(expected_count);
    for (const auto& chunk : **found) {
        offsets.emplace(chunk.digest, chunk.offset);
    }
    return offsets;
}

// How many of the first chunks a temporary file of an earlier attempt holds at their places, checked.
std::size_t checked_prefix(platform::File& partial, const std::vector<ChunkRecord>& chunks,
                           std::span<std::byte> buffer) {
    const std::uint64_t length = partial.size();
    Sha256 chunk_digest;
    std::size_t kept = 0;
    while (kept < chunks.size() && chunks[kept].offset + chunks[kept].size <= length) {
        const ChunkRecord& chunk = chunks[kept];
        auto bytes = buffer.first(chunk.size);
        auto read = read_exactly(partial, chunk.offset, bytes);
        if (!read || !*read || !chunk_matches(chunk_digest, bytes, chunk)) {
            break;
        }
        ++kept;
    }
    return kept;
}

// Each chunk after the kept ones from the old copy where it holds it, otherwise fetched; the bytes to fetch.
std::uint64_t plan_steps(platform::File& old, const std::vector<ChunkRecord>& chunks, std::size_t kept,
                         const OldChunks& old_chunks, std::vector<Step>& steps,
                         std::vector<std::byte>& buffer) {
    std::uint64_t fetch_bytes = 0;
    for (std::size_t i = kept; i < chunks.size(); ++i) {
        auto local = old_chunks.find(chunks[i].digest);
        if (local != old_chunks.end()) {
            steps[i] = Step{Step::From::local, local->second};
        } else {
            steps[i] = Step{Step::From::fetched};
            fetch_bytes += chunks[i].size;
        }
    }
    return fetch_bytes - found_beside_neighbours(old, chunks, kept, steps, buffer);
}

// The file the rebuild writes: the earlier attempt's temporary file cut to its checked chunks, or a new one.
std::expected<platform::File, LauncherError> open_rebuild_output(const TransferTarget& target,
                                                                 std::optional<platform::File>& partial,
                                                                 std::uint64_t kept_length) {
    if (partial && kept_length > 0) {
        platform::File out = std::move(*partial);
        if (auto cut = out.truncate_to(kept_length); !cut) {
            return std::unexpected(cut.error());
        }
        return out;
    }
    partial.reset();
    return target.folder.create_file(target.temp);
}

// The kept chunks go into the digest and the job's count as they are, read back from the file.
std::expected<void, LauncherError> replay_kept(platform::File& out, const std::vector<ChunkRecord>& chunks,
                                               std::size_t kept, std::span<std::byte> buffer,
                                               RebuildWriter& writer) {
    for (std::size_t i = 0; i < kept; ++i) {
        auto bytes = buffer.first(chunks[i].size);
        auto read = read_exactly(out, chunks[i].offset, bytes);
        if (!read) {
            return std::unexpected(read.error());
        }
        writer.kept(bytes);
    }
    return {};
}

// Where the rebuild takes the chunks it does not keep from: the old copy and ranges of the server's file.
// Each step ends with the fault found on the server's side (none when the bytes went in), or a failure.
struct RebuildSources {
    const std::vector<ChunkRecord>& chunks;
    const std::vector<Step>& steps;
    platform::File& old;
    const net::HttpClient& client;
    std::string url;
    RateLimit& rate_limit;
    const std::atomic<bool>& cancel_flag;

    // Every chunk from `first` on, in order, stopping at the first fault or failure.
    std::expected<RangeFault, LauncherError> write_from(std::size_t first, RebuildWriter& writer) const {
        for (std::size_t i = first; i < chunks.size();) {
            if (cancel_flag.load(std::memory_order_acquire)) {
                return std::unexpected(LauncherError::cancelled());
            }
            const std::size_t end = run_end(i);
            auto moved =
                steps[i].from == Step::From::local ? copy_local(i, end, writer) : fetch(i, end, writer);
            if (!moved || *moved != RangeFault::none) {
                return moved;
            }
            i = end;
        }
        return RangeFault::none;
    }

  private:
    // A run of chunks that moves in large pieces: fetched ones, or ones lying one after another in the old
    // copy.
    [[nodiscard]] std::size_t run_end(std::size_t i) const {
        std::size_t end = i + 1;
        const Step::From from = steps[i].from;
        while (end < chunks.size() && steps[end].from == from &&
               (from == Step::From::fetched ||
                steps[end].old_offset == steps[end - 1].old_offset + chunks[end - 1].size)) {
            ++end;
        }
        return end;
    }

    [[nodiscard]] std::uint64_t end_offset(std::size_t end) const {
        return chunks[end - 1].offset + chunks[end - 1].size;
    }

    std::expected<RangeFault, LauncherError> copy_local(std::size_t i, std::size_t end,
                                                        RebuildWriter& writer) const {
        const std::uint64_t stop = end_offset(end);
        std::uint64_t source = steps[i].old_offset;
        for (std::uint64_t at = chunks[i].offset; at < stop;) {
            const std::span<std::byte> space = writer.space();
            auto piece =
                space.first(static_cast<std::size_t>(std::min<std::uint64_t>(space.size(), stop - at)));
            auto read = read_exactly(old, source, piece);
            if (!read) {
                return std::unexpected(read.error());
            }
            if (!*read) {
                return RangeFault::damaged;  // the old copy shrank under us
            }
            if (auto put = writer.put(piece, true); !put) {
                return std::unexpected(put.error());
            }
            at += piece.size();
            source += piece.size();
        }
        return RangeFault::none;
    }

    std::expected<RangeFault, LauncherError> fetch(std::size_t i, std::size_t end,
                                                   RebuildWriter& writer) const {
        RangeSink sink(std::span<const ChunkRecord>(chunks).subspan(i, end - i), writer, rate_limit,
                       cancel_flag);
        net::Header range{
            "Range", "bytes=" + std::to_string(chunks[i].offset) + "-" + std::to_string(end_offset(end) - 1)};
        auto got = client.get(url, range, sink);
        if (sink.fault() != RangeFault::none) {
            return sink.fault();
        }
        if (!got) {
            if (!sink.local_failure() && cancel_flag.load(std::memory_order_acquire)) {
                return std::unexpected(LauncherError::cancelled());
            }
            return std::unexpected(got.error());
        }
        return sink.complete() ? RangeFault::none : RangeFault::damaged;  // a short answer
    }
};

// Ends the writing: a complete file is handed to the disk and flushed, and the file is closed in every case.
// A failure of the writing itself comes first.
std::expected<RangeFault, LauncherError> close_rebuilt(platform::File& out, RebuildWriter& writer,
                                                       JobProgress& progress,
                                                       std::expected<RangeFault, LauncherError> written) {
    const auto failed = [&](const LauncherError& error) {
        if (out.disk_full()) {
            progress.disk_full.store(true, std::memory_order_release);
        }
        written = std::unexpected(error);
    };
    if (written && *written == RangeFault::none) {
        writer.complete();
        if (auto flushed = out.flush_per_file(); !flushed) {
            failed(flushed.error());
        }
    }
    auto closed = out.close();
    if (written && *written == RangeFault::none && !closed) {
        failed(closed.error());
    }
    return written;
}

}  // namespace

void keep_installed_manifest(const fs::path& manifest_copy) {
    if (manifest_copy.empty()) {
        return;
    }
    const fs::path kept = installed_manifest_path(manifest_copy);
    fs::path temp = kept;
    temp += ".new";
    std::error_code ec;
    fs::remove(temp, ec);
    // The check replaces its copy by a rename, so a link keeps this release's text intact.
    fs::create_hard_link(manifest_copy, temp, ec);
    if (ec) {
        ec.clear();
        fs::copy_file(manifest_copy, temp, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) {
        fs::remove(temp, ec);
        fs::remove(kept, ec);  // an older release's list would only send copies astray
        return;
    }
    fs::rename(temp, kept, ec);
    if (ec) {
        fs::remove(temp, ec);
    }
}

DeltaTransfer::DeltaTransfer(TransferSite site, const std::vector<FileEntry>& files, fs::path manifest_copy,
                             std::string installed_version)
    : m_site(std::move(site)),
      m_manifest_copy(std::move(manifest_copy)),
      m_installed_version(std::move(installed_version)) {
    for (const auto& entry : files) {
        if (entry.size >= COPY_BY_DIGEST_MIN_SIZE) {
            m_wanted.emplace(ascii_lower(entry.sha256), entry.size);
        }
    }
}

const std::unordered_multimap<std::string, std::string>& DeltaTransfer::installed_by_digest() {
    std::call_once(m_installed_once, [this] {
        if (m_manifest_copy.empty() || m_installed_version.empty() || m_wanted.empty()) {
            return;
        }
        const fs::path file = installed_manifest_path(m_manifest_copy);
        // Every address serves the same tree: the list may have come from any of them (after a failover,
        // from one that is not the first).
        std::vector<std::string> urls;
        for (const auto& address : m_site.addresses()) {
            urls.push_back(manifest_url(address));
        }
        auto tag = read_copy_tag(file, urls);
        if (!tag) {
            return;
        }
        auto manifest = read_manifest_copy(file, *tag);
        // A list of another release than the one installed would name files that are not there.
        if (!manifest || manifest->version != m_installed_version) {
            return;
        }
        for (std::size_t i = 0; i < manifest->files.size(); ++i) {
            FileEntry installed = manifest->files.entry(i);
            std::string digest = ascii_lower(installed.sha256);
            auto wanted = m_wanted.find(digest);
            if (wanted != m_wanted.end() && wanted->second == installed.size) {
                m_installed.emplace(std::move(digest), std::move(installed.path));
            }
        }
    });
    return m_installed;
}

std::expected<bool, LauncherError> DeltaTransfer::transfer(const net::HttpClient& client,
                                                           const FileEntry& entry,
                                                           const TransferTarget& target,
                                                           JobProgress& progress, RateLimit& rate_limit,
                                                           const std::atomic<bool>& cancel_flag) {
    if (entry.size == 0) {
        return false;
    }
    auto old = target.folder.open_file_for_reading(target.name);
    if (!old) {
        // No old copy: a renamed or duplicated file may be on the disk under another name.
        if (entry.size < COPY_BY_DIGEST_MIN_SIZE) {
            return false;
        }
        return copy_by_digest(entry, target, progress, cancel_flag);
    }
    if (entry.size < CHUNK_INDEX_MIN_FILE_SIZE || old->size() < CHUNK_INDEX_MIN_FILE_SIZE ||
        m_index_server.load(std::memory_order_acquire) == IndexServer::refuses) {
        return false;
    }
    return rebuild(client, entry, target, std::move(*old), progress, rate_limit, cancel_flag);
}

std::expected<bool, LauncherError> DeltaTransfer::copy_by_digest(const FileEntry& entry,
                                                                 const TransferTarget& target,
                                                                 JobProgress& progress,
                                                                 const std::atomic<bool>& cancel_flag) {
    const auto& installed = installed_by_digest();
    auto [first, last] = installed.equal_range(ascii_lower(entry.sha256));
    std::vector<std::byte> buffer;
    for (auto it = first; it != last; ++it) {
        if (it->second == entry.path) {
            continue;
        }
        auto source = platform::File::open_for_reading(data_file_path(m_site.data_folder, it->second));
        if (!source || source->size() != entry.size) {
            continue;
        }
        auto out = target.folder.create_file(target.temp);
        if (!out) {
            return std::unexpected(out.error());
        }
        if (buffer.empty()) {
            buffer.resize(std::min<std::uint64_t>(COPY_BUFFER, entry.size));
        }
        RebuildWriter writer(*out, progress, 0, buffer);
        std::optional<LauncherError> failure;
        bool read_failed = false;
        std::uint64_t copied = 0;
        for (;;) {
            if (cancel_flag.load(std::memory_order_acquire)) {
                failure = LauncherError::cancelled();
                break;
            }
            const std::span<std::byte> space = writer.space();
            auto got = source->read(space);
            if (!got) {
                read_failed = true;
                break;
            }
            if (*got == 0) {
                break;
            }
            copied += *got;
            if (copied > entry.size) {
                read_failed = true;  // grown since it was opened: not the file wanted
                break;
            }
            if (auto put = writer.put(space.first(*got), true); !put) {
                failure = put.error();
                break;
            }
        }
        // A complete copy is forced to the disk through this handle where that is done file by file.
        if (!failure && !read_failed) {
            writer.complete();
            if (auto flushed = out->flush_per_file(); !flushed) {
                failure = flushed.error();
            }
        }
        auto closed = out->close();
        if (!failure && !closed) {
            failure = closed.error();
        }
        if (failure) {
            return std::unexpected(*failure);
        }
        if (!read_failed && digest_matches(entry.sha256, writer.hex_final())) {
            auto renamed = target.folder.rename(target.temp, target.name);
            if (!renamed) {
                return std::unexpected(renamed.error());
            }
            return true;
        }
        target.folder.remove_file(target.temp);  // changed since it was installed: try the next one
    }
    return false;
}

std::expected<std::optional<std::string>, LauncherError> DeltaTransfer::fetch_index(
    const net::HttpClient& client, const FileEntry& entry, const std::string& digest,
    std::string_view base_url, RateLimit& rate_limit, const std::atomic<bool>& cancel_flag) {
    std::unique_lock first(m_first_index, std::defer_lock);
    if (m_index_server.load(std::memory_order_acquire) == IndexServer::unknown) {
        first.lock();
    }
    if (m_index_server.load(std::memory_order_acquire) == IndexServer::refuses) {
        return std::nullopt;
    }
    {
        std::lock_guard lock(m_failed_mutex);
        if (std::find(m_index_failed_at.begin(), m_index_failed_at.end(), base_url) !=
            m_index_failed_at.end()) {
            return std::nullopt;
        }
    }
    const std::string url =
        std::string(base_url) + "/" + std::string(OS_NAME) + "/" + chunk_index_name(digest);
    IndexSink sink(chunk_index_max_size(entry.size), rate_limit, cancel_flag);
    auto status = client.get(url, std::nullopt, sink);
    if (cancel_flag.load(std::memory_order_acquire)) {
        return std::unexpected(LauncherError::cancelled());
    }
    if (!status) {
        if (sink.refused()) {
            // A 404 or another refusal: this job asks for no more indexes.
            m_index_server.store(IndexServer::refuses, std::memory_order_release);
        } else if (!sink.too_large()) {
            // The address failed, which says nothing of the others, where a later file may go.
            std::lock_guard lock(m_failed_mutex);
            m_index_failed_at.emplace_back(base_url);
        }
        return std::nullopt;
    }
    m_index_server.store(IndexServer::serves, std::memory_order_release);
    return std::move(sink).text();
}

std::expected<bool, LauncherError> DeltaTransfer::rebuild(const net::HttpClient& client,
                                                          const FileEntry& entry,
                                                          const TransferTarget& target, platform::File old,
                                                          JobProgress& progress, RateLimit& rate_limit,
                                                          const std::atomic<bool>& cancel_flag) {
    const std::string digest = ascii_lower(entry.sha256);
    if (!is_lower_hex_digest(digest)) {
        return false;  // not a name the server can have an index under
    }
    // 1. The index: any refusal means the whole file.
    auto index = fetch_index(client, entry, digest, target.base_url, rate_limit, cancel_flag);
    if (!index) {
        return std::unexpected(index.error());
    }
    if (!*index) {
        return false;
    }
    auto index_read = read_chunk_index(**index, entry.size, digest);
    if (!index_read) {
        return false;  // malformed or not this content's: the whole file
    }
    index->reset();
    const std::vector<ChunkRecord>& chunks = index_read->chunks;

    // 2. What the old copy holds, chunked as the publisher chunked the new content. Each half of the buffer
    // holds any one chunk (the writer fills one half while the other is digested).
    std::vector<std::byte> buffer(std::max<std::size_t>(2 * std::size_t{longest_chunk(chunks)}, COPY_BUFFER));
    auto old_chunks = old_chunk_offsets(old, buffer, chunks.size(), cancel_flag);
    if (!old_chunks) {
        return std::unexpected(old_chunks.error());
    }
    if (!*old_chunks) {
        return false;  // the old copy cannot be read: the whole file
    }

    // 3. A temporary file of an earlier attempt: the chunks it holds at their places are kept.
    auto partial = target.folder.open_existing_file(target.temp);
    if (!partial) {
        return std::unexpected(partial.error());
    }
    const std::size_t kept = *partial ? checked_prefix(**partial, chunks, buffer) : 0;

    // 4. The plan: each further chunk from the old copy where it holds it, otherwise fetched.
    std::vector<Step> steps(chunks.size(), Step{Step::From::kept});
    if (plan_steps(old, chunks, kept, **old_chunks, steps, buffer) >
        entry.size / 100 * DELTA_MAX_FETCH_PERCENT) {
        return false;  // mostly new: the whole file (resuming the temporary file as it is) is cheaper
    }

    // 5. The rebuild, in the file's order.
    const std::uint64_t kept_length = kept == 0 ? 0 : chunks[kept - 1].offset + chunks[kept - 1].size;
    auto out = open_rebuild_output(target, *partial, kept_length);
    if (!out) {
        return std::unexpected(out.error());
    }
    RebuildWriter writer(*out, progress, kept_length, buffer);
    if (auto replayed = replay_kept(*out, chunks, kept, buffer, writer); !replayed) {
        (void)out->close();
        return std::unexpected(replayed.error());
    }
    RebuildSources sources{chunks,     steps,      old, client, game_file_url(target.base_url, entry.path),
                           rate_limit, cancel_flag};
    auto written = close_rebuilt(*out, writer, progress, sources.write_from(kept, writer));
    if (!written) {
        return std::unexpected(
            written.error());  // the checked chunks written so far stay for the next attempt
    }
    if (*written != RangeFault::none || !digest_matches(entry.sha256, writer.hex_final())) {
        // The server does not serve what its index promised: the whole file, from its start.
        target.folder.remove_file(target.temp);
        return false;
    }
    (void)old.close();  // before the rename: some systems refuse to replace an open file
    auto renamed = target.folder.rename(target.temp, target.name);
    if (!renamed) {
        return std::unexpected(renamed.error());
    }
    return true;
}

}  // namespace vaelora
