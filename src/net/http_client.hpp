#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vaelora::net {

struct ClientOptions {
    // Limit on a whole exchange: connecting, sending, headers and the whole body.
    std::optional<std::chrono::milliseconds> total_timeout;
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Longest time without a received byte once the transfer runs.
    std::optional<std::chrono::milliseconds> read_timeout;
    // The slowest transfer accepted, on average over each whole window counted from the moment the request
    // went out: fewer bytes than `bytes_per_second` times the window fails as NETWORK_TIMEOUT. A server
    // trickling a byte now and then defeats the read time-out, never this.
    struct MinimumRate {
        std::uint64_t bytes_per_second = 0;
        std::chrono::milliseconds window{0};
    };
    std::optional<MinimumRate> minimum_rate;
    // Idle connections kept per host for reuse.
    std::optional<std::size_t> max_idle_per_host;
    // An extra trusted certificate authority (PEM), besides the system's.
    std::optional<std::filesystem::path> extra_ca_file;
};

struct Header {
    std::string name;
    std::string value;
};

// Receives one response as it arrives. An error returned from either call stops the transfer at once and
// is what `HttpClient::get` returns.
class BodySink {
  public:
    virtual ~BodySink() = default;
    // Called once, with the final status (after redirects), before any body piece.
    virtual std::expected<void, LauncherError> on_response(unsigned status) = 0;
    virtual std::expected<void, LauncherError> on_data(std::span<const std::byte> piece) = 0;
    // With RequestOptions::want_headers: the final response's headers, just before on_response.
    virtual void on_headers(const std::vector<Header>& /*headers*/) {}
};

// What a request for a small document adds to a plain GET.
struct RequestOptions {
    std::vector<Header> headers;
    // Accept-Encoding: gzip; the body is handed over decoded. Documents only: data files are sent as
    // they lie on the server.
    bool accept_gzip = false;
    bool want_headers = false;
    // When given, setting the flag stops the transfer within about a tenth of a second, also while nothing
    // arrives, as CANCELLED.
    const std::atomic<bool>* cancel = nullptr;
};

// A libcurl client. Copies are cheap and share one connection cache; a client may be used from many
// threads at once. Redirects are followed (http and https only), but never from https to http: that is
// refused as NETWORK_TLS.
class HttpClient {
  public:
    [[nodiscard]] static std::expected<HttpClient, LauncherError> build(const ClientOptions& options);

    // GET `url` with at most one added header and stream the response into `sink`. Returns the final status;
    // the status is not judged here (a 404 body is streamed like any other unless the sink refuses it).
    // Transport failures come back classified: NETWORK_TIMEOUT, NETWORK_CONNECT, NETWORK_TLS, NETWORK_OTHER.
    [[nodiscard]] std::expected<unsigned, LauncherError> get(std::string_view url,
                                                             const std::optional<Header>& header,
                                                             BodySink& sink) const;
    // The same with the options of a document request.
    [[nodiscard]] std::expected<unsigned, LauncherError> get(std::string_view url,
                                                             const RequestOptions& options,
                                                             BodySink& sink) const;

    struct Shared;

  private:
    explicit HttpClient(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    std::shared_ptr<Shared> m_shared;
};

// A response status outside 200..299: NETWORK_STATUS with the URL exactly as the caller passed it.
[[nodiscard]] LauncherError status_error(unsigned status, std::string url);

}  // namespace vaelora::net
