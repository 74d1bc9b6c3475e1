/*
 * Downloads a document into memory under a byte limit and hashes it in the same pass. Each attempt
 * gives the client a new sink, which checks the status, then stores and digests the pieces. Going
 * over the limit is wrapped as a successful attempt, so the retry loop ends and the caller still
 * receives the error.
 */
#include "net/hashed_fetch.hpp"

#include <optional>

#include "core/sha256.hpp"

namespace vaelora {

namespace {

class HashingSink : public net::BodySink {
  public:
    HashingSink(const std::string& url, std::size_t max_bytes) : m_url(url), m_max_bytes(max_bytes) {}

    std::expected<void, LauncherError> on_response(unsigned status) override {
        if (status < 200 || status > 299) {
            return std::unexpected(net::status_error(status, m_url));
        }
        return {};
    }
    std::expected<void, LauncherError> on_data(std::span<const std::byte> piece) override {
        // The body never exceeds the limit, so the subtraction cannot wrap: with a limit of 10 and
        // 8 bytes held, a piece of 2 fits and one of 3 is refused whole.
        if (piece.size() > m_max_bytes - m_body.size()) {
            m_too_long = true;
            // Only stops the transfer; fetch_hashed checks too_long() first and returns the
            // caller's error instead.
            return std::unexpected(LauncherError::cancelled());
        }
        m_body.insert(m_body.end(), piece.begin(), piece.end());
        m_digest.update(piece);
        return {};
    }

    [[nodiscard]] bool too_long() const { return m_too_long; }
    // Call once, after the last piece: it moves the body out and finalises the digest.
    HashedBody take() { return HashedBody{std::move(m_body), m_digest.hex_final()}; }

  private:
    const std::string& m_url;
    std::size_t m_max_bytes;
    std::vector<std::byte> m_body;
    Sha256 m_digest;
    bool m_too_long = false;
};

}  // namespace

std::expected<HashedBody, LauncherError> fetch_hashed(const net::HttpClient& client, const std::string& url,
                                                      std::size_t max_bytes, const LauncherError& too_long,
                                                      const RetryPolicy& retry) {
    // The outer result is the transport's (retried); the inner one is final.
    using Outcome = std::expected<HashedBody, LauncherError>;
    auto outcome = with_retry(
        "fetch a signed document",
        [&]() -> std::expected<Outcome, LauncherError> {
            // Built per attempt, so a retry starts without bytes or digest state from a broken
            // transfer.
            HashingSink sink(url, max_bytes);
            auto status = client.get(
                url, net::RequestOptions{.headers = {}, .accept_gzip = true, .want_headers = false}, sink);
            if (sink.too_long()) {
                return std::expected<Outcome, LauncherError>(std::in_place, std::unexpected(too_long));
            }
            if (!status) {
                return std::unexpected(status.error());
            }
            return std::expected<Outcome, LauncherError>(std::in_place, sink.take());
        },
        retry);
    if (!outcome) {
        return std::unexpected(outcome.error());
    }
    return std::move(*outcome);
}

}  // namespace vaelora
