#include "download/download_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "catalogue/data_path.hpp"
#include "core/file_failure.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "download/transfer_paths.hpp"

namespace vaelora {

namespace {

// Reads of a resumed partial file.
constexpr std::size_t REHASH_BUFFER = 128 * 1024;
// Small pieces are gathered up to this size before they are written: one write per small file instead of
// one per piece. Larger pieces go to the file as they are.
constexpr std::size_t GATHER_BUFFER = 128 * 1024;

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

// Feeds an existing partial file to the digest; its length in bytes.
std::expected<std::uint64_t, LauncherError> rehash_partial(const std::filesystem::path& temp,
                                                           Sha256& digest) {
    errno = 0;
    std::ifstream in(temp, std::ios::binary);
    if (!in) {
        return std::unexpected(file_failure("cannot open the partial file", temp));
    }
    std::vector<char> buffer(REHASH_BUFFER);
    std::uint64_t length = 0;
    for (;;) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        auto got = in.gcount();
        if (got > 0) {
            digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            length += static_cast<std::uint64_t>(got);
        }
        if (in.eof()) {
            return length;
        }
        if (!in) {
            return std::unexpected(file_failure("cannot read the partial file", temp));
        }
    }
}

// Streams the response body into the temporary file and the digest.
class TemporaryFileSink : public net::BodySink {
  public:
    TemporaryFileSink(const FileEntry& entry, const std::filesystem::path& temp, const std::string& url,
                      std::uint64_t resume_offset, Sha256& digest, JobProgress& progress,
                      const std::atomic<bool>& cancel_flag)
        : m_entry(entry),
          m_temp(temp),
          m_url(url),
          m_offset(resume_offset),
          m_digest(digest),
          m_progress(progress),
          m_cancel(cancel_flag) {}

    std::expected<void, LauncherError> on_response(unsigned status) override {
        m_responded = true;
        if (status < 200 || status > 299) {
            return std::unexpected(net::status_error(status, m_url));
        }
        auto mode = std::ios::binary | std::ios::out;
        if (m_offset > 0 && status == 200) {
            // The server ignored the range and sends the whole file: start over instead of appending it.
            m_digest.reset();
            m_offset = 0;
        }
        mode |= m_offset > 0 ? std::ios::app : std::ios::trunc;
        errno = 0;
        m_out.open(m_temp, mode);
        if (!m_out) {
            return std::unexpected(file_failure("cannot open the temporary file", m_temp));
        }
        return {};
    }

    std::expected<void, LauncherError> on_data(std::span<const std::byte> piece) override {
        if (m_cancel.load(std::memory_order_acquire)) {
            return std::unexpected(LauncherError::cancelled());
        }
        m_digest.update(piece);
        if (piece.size() > m_entry.size - m_offset - m_received) {
            // More than the file can hold: stop now rather than let a broken server fill the disk.
            m_overrun = true;
            return std::unexpected(LauncherError::hash_mismatch(m_entry.path, ascii_lower(m_entry.sha256),
                                                                m_digest.hex_final()));
        }
        if (m_gathered + piece.size() > GATHER_BUFFER) {
            if (auto written = write_gathered(); !written) {
                return written;
            }
        }
        if (piece.size() >= GATHER_BUFFER) {
            if (auto written = write(piece.data(), piece.size()); !written) {
                return written;
            }
        } else {
            std::memcpy(gather_buffer() + m_gathered, piece.data(), piece.size());
            m_gathered += piece.size();
        }
        m_received += piece.size();
        m_progress.completed_bytes.fetch_add(piece.size(), std::memory_order_relaxed);
        return {};
    }

    // Writes what is gathered, flushes and closes the file; the first failure. Every byte received so far
    // reaches the file, also when the transfer failed or was cancelled.
    std::expected<void, LauncherError> close() {
        if (!m_out.is_open()) {
            return {};
        }
        auto gathered = write_gathered();
        errno = 0;
        bool flushed = static_cast<bool>(m_out.flush());
        std::optional<LauncherError> failure;
        if (!gathered) {
            failure = std::move(gathered.error());
        } else if (!flushed) {
            failure = file_failure("cannot flush the temporary file", m_temp);
        }
        m_out.close();
        if (!failure && !m_out) {
            failure = file_failure("cannot close the temporary file", m_temp);
        }
        if (failure) {
            return std::unexpected(std::move(*failure));
        }
        return {};
    }

    [[nodiscard]] bool responded() const { return m_responded; }
    [[nodiscard]] bool overrun() const { return m_overrun; }

  private:
    // One buffer per transfer thread, made on its first small piece and kept for its later files.
    static std::byte* gather_buffer() {
        thread_local std::unique_ptr<std::byte[]> buffer(new std::byte[GATHER_BUFFER]);
        return buffer.get();
    }

    std::expected<void, LauncherError> write(const std::byte* data, std::size_t size) {
        errno = 0;
        if (!m_out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size))) {
            return std::unexpected(file_failure("cannot write the temporary file", m_temp));
        }
        return {};
    }

    std::expected<void, LauncherError> write_gathered() {
        std::size_t size = std::exchange(m_gathered, 0);
        return size == 0 ? std::expected<void, LauncherError>{} : write(gather_buffer(), size);
    }

    const FileEntry& m_entry;
    const std::filesystem::path& m_temp;
    const std::string& m_url;
    std::uint64_t m_offset;
    std::uint64_t m_received = 0;
    std::size_t m_gathered = 0;
    Sha256& m_digest;
    JobProgress& m_progress;
    const std::atomic<bool>& m_cancel;
    std::ofstream m_out;
    bool m_responded = false;
    bool m_overrun = false;
};

}  // namespace

std::expected<void, LauncherError> download_file(const net::HttpClient& client, const FileEntry& entry,
                                                 const TransferSite& site, JobProgress& progress,
                                                 const std::atomic<bool>& cancel_flag) {
    if (cancel_flag.load(std::memory_order_acquire)) {
        return std::unexpected(LauncherError::cancelled());
    }
    const std::filesystem::path local = data_file_path(site.data_folder, entry.path);
    const std::filesystem::path temp = temporary_path(local);
    std::error_code ec;
    if (local.has_parent_path()) {
        std::filesystem::create_directories(local.parent_path(), ec);
        if (ec) {
            return std::unexpected(
                LauncherError::from_io(ec, "cannot create " + path_text(local.parent_path())));
        }
    }
    progress.set_current_file(entry.path);

    Sha256 digest;
    std::uint64_t resume_offset = 0;
    std::uint64_t partial = std::filesystem::file_size(temp, ec);
    if (!ec) {
        if (partial > 0 && partial < entry.size) {
            // Re-hash the partial file: its bytes are trusted only through the final digest.
            auto length = rehash_partial(temp, digest);
            if (!length) {
                return std::unexpected(length.error());
            }
            resume_offset = *length;
            progress.completed_bytes.fetch_add(resume_offset, std::memory_order_relaxed);
        } else {
            std::filesystem::remove(temp, ec);
        }
    }

    const std::string url = game_file_url(site.base_url, entry.path);
    std::optional<net::Header> range;
    if (resume_offset > 0) {
        range = net::Header{"Range", "bytes=" + std::to_string(resume_offset) + "-"};
    }
    TemporaryFileSink sink(entry, temp, url, resume_offset, digest, progress, cancel_flag);
    auto status = client.get(url, range, sink);
    auto closed = sink.close();
    if (!status) {
        if (sink.overrun()) {
            std::filesystem::remove(temp, ec);
        } else if (sink.responded() && is_transport_failure(status.error()) &&
                   cancel_flag.load(std::memory_order_acquire)) {
            // Cancellation is looked at before each piece, so it also wins over a piece that failed.
            return std::unexpected(LauncherError::cancelled());
        }
        return std::unexpected(status.error());
    }
    if (!closed) {
        return std::unexpected(closed.error());
    }

    std::string got = digest.hex_final();
    if (!digest_matches(entry.sha256, got)) {
        std::filesystem::remove(temp, ec);
        return std::unexpected(
            LauncherError::hash_mismatch(entry.path, ascii_lower(entry.sha256), std::move(got)));
    }
    // One rename over the old file: there is never a moment without either of them.
    std::filesystem::rename(temp, local, ec);
    if (ec) {
        return std::unexpected(
            LauncherError::from_io(ec, "cannot move " + path_text(temp) + " to " + path_text(local)));
    }
    return {};
}

}  // namespace vaelora
