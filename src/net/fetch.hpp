#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/utf8.hpp"
#include "net/http_client.hpp"

// The retrying fetch of the small remote documents (version, manifest, launcher update descriptor).
namespace vaelora {

// Failures worth another attempt: time-outs, connection failures, other transport failures and 5xx
// statuses. TLS failures, other statuses, IO and JSON failures are final.
[[nodiscard]] bool is_retryable(const LauncherError& error);

struct RetryPolicy {
    int attempts = 3;
    // The wait after the first failed attempt; it doubles after every wait taken.
    std::chrono::milliseconds first_wait{1000};
    // How a wait is spent; the calling thread sleeps when empty (tests record the waits instead).
    std::function<void(std::chrono::milliseconds)> sleep;
};

// A small document's name, for messages, and the most bytes its body may hold: it is held whole while read.
struct DocumentLimit {
    std::string_view name;
    std::size_t max_bytes;
};

// Documents bounded at this size or below are asked for uncompressed: a few bytes cannot repay the header.
inline constexpr std::size_t SMALL_DOCUMENT_BYTES = 4 * 1024;

// NETWORK_OTHER for a body that passed its limit: "<what> is larger than <limit>", the limit in KiB, MiB or
// GiB when it is a whole number of them.
[[nodiscard]] LauncherError body_too_large(std::string_view what, std::uint64_t max_bytes);
[[nodiscard]] inline LauncherError body_too_large(const DocumentLimit& limit) {
    return body_too_large(limit.name, limit.max_bytes);
}

namespace fetch_detail {

template <class Attempt, class Final>
auto retry_loop(Attempt& attempt, const Final& is_final, const RetryPolicy& policy)
    -> std::invoke_result_t<Attempt&> {
    auto wait = policy.first_wait;
    for (int number = 1;; ++number) {
        auto result = attempt();
        if (result || !is_retryable(result.error()) || is_final(result.error()) ||
            number >= policy.attempts) {
            return result;
        }
        if (policy.sleep) {
            policy.sleep(wait);
        } else {
            std::this_thread::sleep_for(wait);
        }
        wait *= 2;
    }
}

}  // namespace fetch_detail

// Runs `attempt` (a callable returning std::expected<T, LauncherError>, a fresh request each call) up to
// `policy.attempts` times: the first success is returned, a failure that is not retryable at once, and
// after the last attempt its failure unchanged. `label` names the fetch for the reader of the code only.
template <class Attempt>
auto with_retry([[maybe_unused]] std::string_view label, Attempt&& attempt, const RetryPolicy& policy = {})
    -> std::invoke_result_t<Attempt&> {
    return fetch_detail::retry_loop(
        attempt, [](const LauncherError&) { return false; }, policy);
}

// The same for a document read up to `limit`: a body over it ends the fetch at once, since every further
// attempt would be sent the same body and refused the same way.
template <class Attempt>
auto with_retry([[maybe_unused]] std::string_view label, const DocumentLimit& limit, Attempt&& attempt,
                const RetryPolicy& policy = {}) -> std::invoke_result_t<Attempt&> {
    const LauncherError over_limit = body_too_large(limit);
    return fetch_detail::retry_loop(
        attempt, [&](const LauncherError& error) { return error == over_limit; }, policy);
}

// Documents are asked for with Accept-Encoding: gzip (a server with a compressed copy sends it, libcurl
// decodes it); limits count the decoded bytes.
// One GET with the shared client: the whole body, or the classified failure. A final status outside
// 200..299 is NETWORK_STATUS with `url` exactly as given; its body is not read. A body longer than the
// limit stops the transfer as soon as it passes the limit (body_too_large).
[[nodiscard]] std::expected<std::vector<std::byte>, LauncherError> http_get(const net::HttpClient& client,
                                                                            const std::string& url,
                                                                            const DocumentLimit& limit);

// http_get decoded as UTF-8, every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::expected<std::string, LauncherError> fetch_text(const net::HttpClient& client,
                                                                   const std::string& url,
                                                                   const DocumentLimit& limit);

// The head of a document's response as the reader sees it.
struct ResponseHead {
    unsigned status = 0;
    std::vector<net::Header> headers;

    // The value of the first header named `name` (letter case ignored).
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// What a streamed document request adds: request headers (conditions), whether 304 Not Modified is an
// answer (it is a failure otherwise), and the most decoded bytes the body may hold (body_too_large past it,
// the transfer stopped; nothing: the reader bounds what it keeps).
struct StreamedRequest {
    std::vector<net::Header> headers;
    bool not_modified_answers = false;
    std::optional<DocumentLimit> limit = std::nullopt;
};

// Yields the next piece of a text that is still arriving, blocking until it is there; empty at the end. A
// piece stays valid until the next call.
using NextPiece = std::function<std::string_view()>;

// GET `url` and hand the body, decoded as fetch_text decodes it, to `read` on the calling thread while the
// transfer runs on another: nothing but a few pieces in flight is held, whatever the body's length. A
// failure of the transfer (a status outside 200..299 included) is returned in place of what `read` made of
// the text cut short; when `read` fails or returns first, the transfer is stopped and its result returned.
[[nodiscard]] std::expected<void, LauncherError> fetch_streamed(
    const net::HttpClient& client, const std::string& url,
    const std::function<std::expected<void, LauncherError>(const NextPiece&)>& read);
// The same with the request's headers; `read` also sees the response's head and is not called for a 304
// (nor when the transfer fails before its head). Returns the head.
[[nodiscard]] std::expected<ResponseHead, LauncherError> fetch_streamed(
    const net::HttpClient& client, const std::string& url, const StreamedRequest& request,
    const std::function<std::expected<void, LauncherError>(const ResponseHead&, const NextPiece&)>& read);

// decode_utf8_lossy over bytes that arrive in pieces: the pieces' outputs joined equal the whole decoded.
class LossyUtf8Decoder {
  public:
    [[nodiscard]] std::string feed(std::string_view piece);
    // What is left once the last piece has been fed.
    [[nodiscard]] std::string finish();

  private:
    std::string m_carry;
};

}  // namespace vaelora
