#include "net/fetch.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "core/utf8.hpp"

namespace vaelora {

bool is_retryable(const LauncherError& error) {
    switch (error.kind()) {
        case ErrorKind::network_timeout:
        case ErrorKind::network_connect:
        case ErrorKind::network_other:
            return true;
        case ErrorKind::network_status: {
            auto status = std::get<StatusDetails>(error.payload()).status;
            return status >= 500 && status <= 599;
        }
        default:
            return false;
    }
}

namespace {

std::string size_text(std::uint64_t bytes) {
    constexpr std::pair<std::uint64_t, std::string_view> UNITS[] = {
        {1ULL << 30, "GiB"}, {1ULL << 20, "MiB"}, {1ULL << 10, "KiB"}};
    for (const auto& [unit, name] : UNITS) {
        if (bytes >= unit && bytes % unit == 0) {
            return std::to_string(bytes / unit) + " " + std::string(name);
        }
    }
    return std::to_string(bytes) + " bytes";
}

}  // namespace

LauncherError body_too_large(std::string_view what, std::uint64_t max_bytes) {
    return LauncherError::network_other(std::string(what) + " is larger than " + size_text(max_bytes));
}

namespace {

std::expected<void, LauncherError> check_status(unsigned status, const std::string& url,
                                                bool not_modified_answers = false) {
    if ((status < 200 || status > 299) && !(status == 304 && not_modified_answers)) {
        return std::unexpected(net::status_error(status, url));
    }
    return {};
}

// Collects a successful response whole, up to its limit; any other status ends the transfer before its body.
class CollectingSink : public net::BodySink {
  public:
    CollectingSink(const std::string& url, const DocumentLimit& limit) : m_url(url), m_limit(limit) {}

    std::expected<void, LauncherError> on_response(unsigned status) override {
        return check_status(status, m_url);
    }
    std::expected<void, LauncherError> on_data(std::span<const std::byte> piece) override {
        if (piece.size() > m_limit.max_bytes - m_body.size()) {
            return std::unexpected(body_too_large(m_limit.name, m_limit.max_bytes));
        }
        m_body.insert(m_body.end(), piece.begin(), piece.end());
        return {};
    }

    std::vector<std::byte> take() { return std::move(m_body); }

  private:
    const std::string& m_url;
    DocumentLimit m_limit;
    std::vector<std::byte> m_body;
};

// Carries decoded text from the transfer thread to the reading thread. At most MAX_QUEUED bytes wait, so a
// server faster than the reader never fills memory; the transfer thread waits for the reader instead.
class TextChannel : public net::BodySink {
  public:
    TextChannel(const std::string& url, const StreamedRequest& request)
        : m_url(url), m_not_modified_answers(request.not_modified_answers), m_limit(request.limit) {}

    void on_headers(const std::vector<net::Header>& headers) override { m_head.headers = headers; }
    std::expected<void, LauncherError> on_response(unsigned status) override {
        auto checked = check_status(status, m_url, m_not_modified_answers);
        std::lock_guard lock(m_mutex);
        m_head.status = status;
        m_head_known = checked.has_value();
        m_changed.notify_all();
        return checked;
    }

    // Reading thread: the head of an accepted response, or nothing when the body ended without one.
    std::optional<ResponseHead> head() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_head_known || m_ended; });
        return m_head_known ? std::optional(m_head) : std::nullopt;
    }
    std::expected<void, LauncherError> on_data(std::span<const std::byte> piece) override {
        if (m_limit) {
            if (piece.size() > m_limit->max_bytes - m_received) {
                return std::unexpected(body_too_large(*m_limit));
            }
            m_received += piece.size();
        }
        return push(
            m_decoder.feed(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size())));
    }

    // Transfer thread, once the whole body has arrived: what the decoder still held.
    std::expected<void, LauncherError> finish() { return push(m_decoder.finish()); }

    // Transfer thread: the body is over (complete or not); the reader sees the end after what was queued.
    void end_of_body() {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }

    // Reading thread.
    std::string_view next() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_queue.empty() || m_ended; });
        if (m_queue.empty()) {
            return {};
        }
        m_current = std::move(m_queue.front());
        m_queue.pop_front();
        m_queued -= m_current.size();
        m_changed.notify_all();
        return m_current;
    }

    // Reading thread: nothing more will be read; the transfer is stopped at its next piece.
    void stop_reading() {
        std::lock_guard lock(m_mutex);
        m_reader_gone = true;
        m_changed.notify_all();
    }
    [[nodiscard]] bool stopped_by_reader() const {
        std::lock_guard lock(m_mutex);
        return m_refused;
    }

  private:
    static constexpr std::size_t MAX_QUEUED = 1024 * 1024;

    std::expected<void, LauncherError> push(std::string text) {
        if (text.empty()) {
            return {};  // an empty piece would read as the end
        }
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_queued < MAX_QUEUED || m_reader_gone; });
        if (m_reader_gone) {
            m_refused = true;
            return std::unexpected(LauncherError::cancelled());
        }
        m_queued += text.size();
        m_queue.push_back(std::move(text));
        m_changed.notify_all();
        return {};
    }

    const std::string& m_url;
    bool m_not_modified_answers = false;
    std::optional<DocumentLimit> m_limit;
    std::size_t m_received = 0;  // transfer thread only
    ResponseHead m_head;         // headers written by the transfer thread before the status is published
    bool m_head_known = false;
    LossyUtf8Decoder m_decoder;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::string> m_queue;
    std::size_t m_queued = 0;
    std::string m_current;
    bool m_ended = false;
    bool m_reader_gone = false;
    bool m_refused = false;
};

LauncherError unexpected_failure(std::string_view where, const std::exception* ex) {
    return LauncherError::other(std::string(where) + " failed" +
                                (ex != nullptr ? std::string(": ") + ex->what() : ""));
}

}  // namespace

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (h.name.size() == name.size() &&
            std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return h.value;
        }
    }
    return std::nullopt;
}

std::expected<std::vector<std::byte>, LauncherError> http_get(const net::HttpClient& client,
                                                              const std::string& url,
                                                              const DocumentLimit& limit) {
    CollectingSink sink(url, limit);
    // Compression cannot repay its request header on a document of a few bytes (version.txt).
    const bool may_gain = limit.max_bytes > SMALL_DOCUMENT_BYTES;
    auto status = client.get(
        url, net::RequestOptions{.headers = {}, .accept_gzip = may_gain, .want_headers = false}, sink);
    if (!status) {
        return std::unexpected(status.error());
    }
    return sink.take();
}

std::expected<std::string, LauncherError> fetch_text(const net::HttpClient& client, const std::string& url,
                                                     const DocumentLimit& limit) {
    auto body = http_get(client, url, limit);
    if (!body) {
        return std::unexpected(body.error());
    }
    return decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
}

std::expected<void, LauncherError> fetch_streamed(
    const net::HttpClient& client, const std::string& url,
    const std::function<std::expected<void, LauncherError>(const NextPiece&)>& read) {
    auto head =
        fetch_streamed(client, url, StreamedRequest{},
                       [&](const ResponseHead&, const NextPiece& next_piece) { return read(next_piece); });
    if (!head) {
        return std::unexpected(head.error());
    }
    return {};
}

std::expected<ResponseHead, LauncherError> fetch_streamed(
    const net::HttpClient& client, const std::string& url, const StreamedRequest& request,
    const std::function<std::expected<void, LauncherError>(const ResponseHead&, const NextPiece&)>& read) {
    TextChannel channel(url, request);
    const net::RequestOptions options{.headers = request.headers, .accept_gzip = true, .want_headers = true};
    std::expected<unsigned, LauncherError> transfer = 0U;
    std::expected<void, LauncherError> result;
    std::optional<ResponseHead> head;
    try {
        std::jthread transfer_thread([&] {
            try {
                transfer = client.get(url, options, channel);
                if (transfer) {
                    if (auto last = channel.finish(); !last) {
                        transfer = std::unexpected(last.error());
                    }
                }
            } catch (const std::exception& ex) {
                transfer = std::unexpected(unexpected_failure("the transfer", &ex));
            } catch (...) {
                transfer = std::unexpected(unexpected_failure("the transfer", nullptr));
            }
            channel.end_of_body();
        });
        try {
            head = channel.head();
            if (head && head->status != 304) {
                result = read(*head, [&] { return channel.next(); });
            }
        } catch (const std::exception& ex) {
            result = std::unexpected(unexpected_failure("reading the response", &ex));
        } catch (...) {
            result = std::unexpected(unexpected_failure("reading the response", nullptr));
        }
        // Also what lets a transfer waiting for room in the channel end, before the thread is joined.
        channel.stop_reading();
    } catch (const std::exception& ex) {
        // No thread for the transfer: nothing was sent.
        return std::unexpected(unexpected_failure("starting the transfer", &ex));
    }
    if (!transfer && !channel.stopped_by_reader()) {
        return std::unexpected(transfer.error());
    }
    if (!result) {
        return std::unexpected(result.error());
    }
    if (!head) {
        return std::unexpected(unexpected_failure("the transfer", nullptr));
    }
    return *head;
}

std::string LossyUtf8Decoder::feed(std::string_view piece) {
    std::string joined;
    if (!m_carry.empty()) {
        joined = m_carry + std::string(piece);
        piece = joined;
    }
    // Hold back the last sequence if it may be unfinished: cut before its lead byte when that lies within
    // the longest sequence's reach of the end. The decoder never takes a lead byte into an earlier
    // sequence, so both sides decode as the whole would; after an ASCII byte nothing needs holding back.
    std::size_t cut = piece.size();
    for (std::size_t back = 1; back <= 4 && back <= piece.size(); ++back) {
        const auto byte = static_cast<unsigned char>(piece[piece.size() - back]);
        if ((byte & 0xC0) != 0x80) {
            cut = byte < 0x80 ? piece.size() : piece.size() - back;
            break;
        }
    }
    m_carry.assign(piece.substr(cut));
    return decode_utf8_lossy(piece.substr(0, cut));
}

std::string LossyUtf8Decoder::finish() {
    return decode_utf8_lossy(std::exchange(m_carry, {}));
}

}  // namespace vaelora
