#include "download/download_file.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "catalogue/data_path.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "download/delta_transfer.hpp"
#include "download/folder_cache.hpp"
#include "download/transfer_paths.hpp"
#include "net/content_addresses.hpp"
#include "platform/folder.hpp"

namespace vaelora {

namespace {

// Reads of a resumed partial file.
constexpr std::size_t REHASH_BUFFER = 128 * 1024;
// Small pieces are gathered up to this size before they are written: one write per small file instead of
// one per piece. Larger pieces go to the file as they are.
constexpr std::size_t GATHER_BUFFER = 128 * 1024;
// The most bytes drawn from the speed limit at once.
constexpr std::size_t LIMIT_SLICE = 128 * 1024;
// Files at least this long are written past the system's file cache where the disk allows it, in writes of
// DIRECT_BUFFER: the cache would only hold what the player does not read now, and filling it (a fresh page
// for every 4 KiB, then writing it out again) cost four times the processor time of receiving the bytes.
constexpr std::uint64_t DIRECT_MIN_SIZE = 1024 * 1024;
constexpr std::size_t DIRECT_BUFFER = 1024 * 1024;
// A disk asking for a coarser alignment than this is written through the cache.
constexpr std::size_t MAX_DIRECT_ALIGNMENT = 64 * 1024;

// A failure of the connection itself, as opposed to a refused status or a local failure.
bool is_transport_failure(const LauncherError& error) {
    switch (error.kind()) {
        case ErrorKind::network_timeout:
        case ErrorKind::network_connect:
        case ErrorKind::network_tls:
        case ErrorKind::network_other:
            return true;
        default:
            return false;
    }
}

// Feeds an existing partial file to the digest from its start; its length in bytes.
std::expected<std::uint64_t, LauncherError> rehash_partial(platform::File& partial, Sha256& digest) {
    std::vector<std::byte> buffer(REHASH_BUFFER);
    std::uint64_t length = 0;
    for (;;) {
        auto got = partial.read(buffer);
        if (!got) {
            return std::unexpected(got.error());
        }
        if (*got == 0) {
            return length;
        }
        digest.update(std::span(buffer).first(*got));
        length += *got;
    }
}

// The folder an entry's file goes to (held open, shared with the job's other files there) and the file's
// name.
struct TargetFolder {
    std::shared_ptr<const platform::Folder> folder;
    std::string name;
};

// Each component below the data folder is created when missing (a link to a folder is followed: the player
// may have moved a big folder to another disk and linked it back, and the check reads through it too).
std::expected<TargetFolder, LauncherError> open_target_folder(FolderCache& folders,
                                                              const std::string& relative, bool create) {
    const auto slash = relative.rfind('/');
    auto folder = folders.reach(
        slash == std::string::npos ? std::string_view() : std::string_view(relative).substr(0, slash),
        create);
    if (!folder) {
        return std::unexpected(folder.error());
    }
    return TargetFolder{std::move(*folder),
                        slash == std::string::npos ? relative : relative.substr(slash + 1)};
}

// The temporary name beside `name` (hero.pak -> hero.dl.tmp).
std::string temporary_name(const std::string& name) {
    return path_text(temporary_path(std::filesystem::path(std::u8string(name.begin(), name.end()))));
}

// Streams the response body into the temporary file and the digest.
class TemporaryFileSink : public net::BodySink {
  public:
    TemporaryFileSink(const FileEntry& entry, const TargetFolder& target, std::string temp,
                      std::optional<platform::File> partial, const std::string& url,
                      std::uint64_t resume_offset, Sha256& digest, JobProgress& progress,
                      RateLimit& rate_limit, const std::atomic<bool>& cancel_flag, AddressTransfer* watch)
        : m_entry(entry),
          m_target(target),
          m_temp(std::move(temp)),
          m_url(url),
          m_offset(resume_offset),
          m_digest(digest),
          m_progress(progress),
          m_rate_limit(rate_limit),
          m_cancel(cancel_flag),
          m_watch(watch),
          m_out(std::move(partial)) {}

    std::expected<void, LauncherError> on_response(unsigned status) override {
        m_responded = true;
        if (status < 200 || status > 299) {
            return std::unexpected(net::status_error(status, m_url));
        }
        if (m_out && m_offset > 0 && status == 200) {
            // The server ignored the range and sends the whole file: start over instead of appending it.
            m_digest.reset();
            m_offset = 0;
            if (auto emptied = m_out->truncate(); !emptied) {
                return emptied;
            }
            m_length = 0;
            m_written_back = 0;
        }
        if (!m_out) {
            auto created = m_target.folder->create_file(m_temp);
            if (!created) {
                return std::unexpected(created.error());
            }
            m_out = std::move(*created);
        }
        if (m_entry.size >= DIRECT_MIN_SIZE) {
            const std::size_t alignment = m_out->direct_alignment();
            m_direct_alignment = alignment <= MAX_DIRECT_ALIGNMENT ? alignment : 0;
        }
        return {};
    }

    // A piece (up to the client's receive buffer) is taken in slices, so that a speed limit holds each
    // transfer back in steps no longer than before the buffer grew.
    std::expected<void, LauncherError> on_data(std::span<const std::byte> piece) override {
        do {
            const auto slice = piece.first(std::min(piece.size(), LIMIT_SLICE));
            if (auto taken = take(slice); !taken) {
                return taken;
            }
            piece = piece.subspan(slice.size());
        } while (!piece.empty());
        return {};
    }

    std::expected<void, LauncherError> take(std::span<const std::byte> piece) {
        if (m_cancel.load(std::memory_order_acquire) || !m_rate_limit.acquire(piece.size(), m_cancel)) {
            return std::unexpected(LauncherError::cancelled());
        }
        m_digest.update(piece);
        if (piece.size() > m_entry.size - m_offset - m_received) {
            // More than the file can hold: stop now rather than let a broken server fill the disk.
            m_overrun = true;
            return std::unexpected(LauncherError::hash_mismatch(m_entry.path, ascii_lower(m_entry.sha256),
                                                                m_digest.hex_final()));
        }
        if (auto kept = m_direct_alignment != 0 ? keep_direct(piece) : keep(piece); !kept) {
            return kept;
        }
        m_received += piece.size();
        m_progress.completed_bytes.fetch_add(piece.size(), std::memory_order_relaxed);
        if (m_watch != nullptr) {
            m_watch->received.fetch_add(piece.size(), std::memory_order_relaxed);
        }
        return {};
    }

    // Writes what is gathered and closes the file; the first failure. Every byte received so far reaches
    // the file, also when the transfer failed or was cancelled. A complete body is also forced to the disk
    // where that is done file by file, through this handle, so that no one holding the file later can
    // stand in the way.
    std::expected<void, LauncherError> close(bool complete) {
        if (!m_out) {
            return {};
        }
        auto gathered = write_gathered();
        if (gathered && complete) {
            if (m_length >= WRITE_BACK_STEP) {
                m_out->start_write_back(m_written_back);
            }
            gathered = m_out->flush_per_file();
        }
        auto closed = m_out->close();
        if (m_out->disk_full()) {
            m_progress.disk_full.store(true, std::memory_order_release);
        }
        m_out.reset();
        if (!gathered) {
            return gathered;
        }
        return closed;
    }

    [[nodiscard]] bool responded() const { return m_responded; }
    [[nodiscard]] bool overrun() const { return m_overrun; }

  private:
    // One buffer per transfer thread, made on its first gathered piece and kept for its later files (only
    // its first GATHER_BUFFER bytes are used, and so given memory, unless a file is written directly).
    // Over-allocated and aligned by hand: MinGW's aligned operator new and delete did not pair up (a crash
    // in the aligned free at thread exit under wine).
    static std::byte* gather_buffer() {
        thread_local std::unique_ptr<std::byte[]> storage(
            new std::byte[DIRECT_BUFFER + MAX_DIRECT_ALIGNMENT]);
        thread_local std::byte* const aligned = [] {
            const auto address = reinterpret_cast<std::uintptr_t>(storage.get());
            return storage.get() +
                   (MAX_DIRECT_ALIGNMENT - address % MAX_DIRECT_ALIGNMENT) % MAX_DIRECT_ALIGNMENT;
        }();
        return aligned;
    }

    std::expected<void, LauncherError> keep(std::span<const std::byte> piece) {
        if (m_gathered + piece.size() > GATHER_BUFFER) {
            if (auto written = write_gathered(); !written) {
                return written;
            }
        }
        if (piece.size() >= GATHER_BUFFER) {
            return write(piece);
        }
        std::memcpy(gather_buffer() + m_gathered, piece.data(), piece.size());
        m_gathered += piece.size();
        return {};
    }

    // Every piece is gathered, and each full buffer written past the cache.
    std::expected<void, LauncherError> keep_direct(std::span<const std::byte> piece) {
        while (!piece.empty()) {
            const std::size_t count = std::min(piece.size(), DIRECT_BUFFER - m_gathered);
            std::memcpy(gather_buffer() + m_gathered, piece.data(), count);
            m_gathered += count;
            piece = piece.subspan(count);
            if (m_gathered == DIRECT_BUFFER) {
                if (auto written = write_out_direct(false); !written) {
                    return written;
                }
            }
        }
        return {};
    }

    // What is gathered, the aligned part past the cache; with `last`, also the rest, otherwise the rest
    // stays gathered. A resumed file whose length is not aligned first gets the bytes up to an aligned
    // length the ordinary way.
    std::expected<void, LauncherError> write_out_direct(bool last) {
        std::byte* buffer = gather_buffer();
        if (const std::size_t over = m_length % m_direct_alignment; over != 0) {
            const std::size_t head = std::min(m_gathered, m_direct_alignment - over);
            if (auto written = write(std::span(buffer, head)); !written) {
                return written;
            }
            m_gathered -= head;
            std::memmove(buffer, buffer + head, m_gathered);
        }
        const std::size_t body = m_gathered - m_gathered % m_direct_alignment;
        if (body > 0) {
            if (auto written = m_out->write_direct(std::span(buffer, body)); !written) {
                if (m_out->disk_full()) {
                    m_progress.disk_full.store(true, std::memory_order_release);
                }
                return written;
            }
            m_length += body;
            m_written_back = m_length;
            m_gathered -= body;
            std::memmove(buffer, buffer + body, m_gathered);
        }
        if (last && m_gathered > 0) {
            return write(std::span(buffer, std::exchange(m_gathered, 0)));
        }
        return {};
    }

    std::expected<void, LauncherError> write(std::span<const std::byte> data) {
        auto written = m_out->write(data);
        if (!written) {
            if (m_out->disk_full()) {
                m_progress.disk_full.store(true, std::memory_order_release);
            }
            return written;
        }
        m_length += data.size();
        if (m_length - m_written_back >= WRITE_BACK_STEP) {
            m_out->start_write_back(m_written_back);
            m_written_back = m_length;
        }
        return written;
    }

    // Everything gathered, to the file.
    std::expected<void, LauncherError> write_gathered() {
        if (m_direct_alignment != 0) {
            return write_out_direct(true);
        }
        std::size_t size = std::exchange(m_gathered, 0);
        return size == 0 ? std::expected<void, LauncherError>{} : write(std::span(gather_buffer(), size));
    }

    const FileEntry& m_entry;
    const TargetFolder& m_target;
    std::string m_temp;
    const std::string& m_url;
    std::uint64_t m_offset;
    std::uint64_t m_received = 0;
    // The file's length, and where the part not yet handed to the disk's writing begins.
    std::uint64_t m_length = m_offset;
    std::uint64_t m_written_back = m_offset;
    std::size_t m_gathered = 0;
    // Nonzero while the file is written past the cache: the alignment that asks for.
    std::size_t m_direct_alignment = 0;
    Sha256& m_digest;
    JobProgress& m_progress;
    RateLimit& m_rate_limit;
    const std::atomic<bool>& m_cancel;
    AddressTransfer* m_watch;
    std::optional<platform::File> m_out;
    bool m_responded = false;
    bool m_overrun = false;
};

// A partial file worth resuming, and the offset its bytes run to (already digested and counted).
struct ResumePoint {
    std::optional<platform::File> partial;
    std::uint64_t offset = 0;
};

// The temporary file of an earlier attempt: kept when it is shorter than the entry (re-hashed: its bytes
// are trusted only through the final digest), otherwise removed.
std::expected<ResumePoint, LauncherError> resume_point(const platform::Folder& folder,
                                                       const std::string& temp, const FileEntry& entry,
                                                       Sha256& digest, JobProgress& progress) {
    auto partial = folder.open_existing_file(temp);
    if (!partial) {
        return std::unexpected(partial.error());
    }
    ResumePoint resume;
    if (!*partial) {
        return resume;
    }
    const std::uint64_t length = (*partial)->size();
    if (length == 0 || length >= entry.size) {
        partial->reset();
        folder.remove_file(temp);
        return resume;
    }
    auto rehashed = rehash_partial(**partial, digest);
    if (!rehashed) {
        return std::unexpected(rehashed.error());
    }
    resume.offset = *rehashed;
    resume.partial = std::move(**partial);
    progress.completed_bytes.fetch_add(resume.offset, std::memory_order_relaxed);
    return resume;
}

// The entry's bytes from the server into its temporary file, then the digest check and the rename.
struct WholeTransfer {
    const net::HttpClient& client;
    const FileEntry& entry;
    const TargetFolder& target;
    const std::string& temp;
    std::string url;

    // The request from the resume offset on, streamed into the temporary file and `digest`.
    std::expected<void, LauncherError> fetch(ResumePoint resume, Sha256& digest, JobProgress& progress,
                                             RateLimit& rate_limit, const std::atomic<bool>& cancel_flag,
                                             AddressTransfer* watch) {
        net::RequestOptions request;
        if (resume.offset > 0) {
            request.headers.push_back(net::Header{"Range", "bytes=" + std::to_string(resume.offset) + "-"});
        }
        if (watch != nullptr) {
            request.cancel = &watch->stop;
            watch->requesting.store(true, std::memory_order_release);
        }
        TemporaryFileSink sink(entry, target, temp, std::move(resume.partial), url, resume.offset, digest,
                               progress, rate_limit, cancel_flag, watch);
        auto status = client.get(url, request, sink);
        auto closed = sink.close(status.has_value());
        if (!status) {
            if (sink.overrun()) {
                target.folder->remove_file(temp);
            } else if (sink.responded() && is_transport_failure(status.error()) &&
                       cancel_flag.load(std::memory_order_acquire)) {
                // Cancellation is looked at before each piece, so it also wins over a piece that failed.
                return std::unexpected(LauncherError::cancelled());
            }
            return std::unexpected(status.error());
        }
        return closed;
    }

    // One rename over the old file (or a link someone left there): never a moment without either file.
    std::expected<void, LauncherError> finish(Sha256& digest) const {
        std::string got = digest.hex_final();
        if (!digest_matches(entry.sha256, got)) {
            target.folder->remove_file(temp);
            return std::unexpected(
                LauncherError::hash_mismatch(entry.path, ascii_lower(entry.sha256), std::move(got)));
        }
        return target.folder->rename(temp, target.name);
    }
};

}  // namespace

std::expected<void, LauncherError> download_file(const net::HttpClient& client, const FileEntry& entry,
                                                 const TransferSite& site, JobProgress& progress,
                                                 RateLimit& rate_limit, const std::atomic<bool>& cancel_flag,
                                                 DeltaTransfer* delta, FolderCache* folders,
                                                 AddressTransfer* watch) {
    if (cancel_flag.load(std::memory_order_acquire)) {
        return std::unexpected(LauncherError::cancelled());
    }
    const std::string relative = data_relative_path(entry.path);
    if (relative.empty()) {
        // Such a path names the data folder itself, which must never be replaced by a file.
        return std::unexpected(
            LauncherError::io("cannot install \"" + entry.path + "\": the path has no usable component"));
    }
    std::optional<FolderCache> own_folders;
    if (folders == nullptr) {
        folders = &own_folders.emplace(site.data_folder);
    }
    auto target = open_target_folder(*folders, relative, true);
    if (!target) {
        return std::unexpected(target.error());
    }
    const std::string temp = temporary_name(target->name);
    progress.set_current_file(entry.path);
    if (delta != nullptr) {
        auto placed =
            delta->transfer(client, entry, TransferTarget{*target->folder, target->name, temp, site.base_url},
                            progress, rate_limit, cancel_flag);
        if (!placed) {
            return std::unexpected(placed.error());
        }
        if (*placed) {
            return {};
        }
    }
    Sha256 digest;
    auto resume = resume_point(*target->folder, temp, entry, digest, progress);
    if (!resume) {
        return std::unexpected(resume.error());
    }
    WholeTransfer transfer{client, entry, *target, temp, game_file_url(site.base_url, entry.path)};
    if (auto fetched = transfer.fetch(std::move(*resume), digest, progress, rate_limit, cancel_flag, watch);
        !fetched) {
        return fetched;
    }
    return transfer.finish(digest);
}

void remove_temporary_file(const TransferSite& site, const FileEntry& entry, FolderCache* folders) {
    const std::string relative = data_relative_path(entry.path);
    if (relative.empty()) {
        return;
    }
    std::optional<FolderCache> own_folders;
    if (folders == nullptr) {
        folders = &own_folders.emplace(site.data_folder);
    }
    auto target = open_target_folder(*folders, relative, false);
    if (target) {
        target->folder->remove_file(temporary_name(target->name));
    }
}

}  // namespace vaelora
