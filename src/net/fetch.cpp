#include "net/fetch.hpp"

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

// Collects a successful response whole; any other status ends the transfer before its body.
class CollectingSink : public net::BodySink {
  public:
    explicit CollectingSink(const std::string& url) : m_url(url) {}

    std::expected<void, LauncherError> on_response(unsigned status) override {
        if (status < 200 || status > 299) {
            return std::unexpected(net::status_error(status, m_url));
        }
        return {};
    }
    std::expected<void, LauncherError> on_data(std::span<const std::byte> piece) override {
        m_body.insert(m_body.end(), piece.begin(), piece.end());
        return {};
    }

    std::vector<std::byte> take() { return std::move(m_body); }

  private:
    const std::string& m_url;
    std::vector<std::byte> m_body;
};

}  // namespace

std::expected<std::vector<std::byte>, LauncherError> http_get(const net::HttpClient& client,
                                                              const std::string& url) {
    CollectingSink sink(url);
    auto status = client.get(url, std::nullopt, sink);
    if (!status) {
        return std::unexpected(status.error());
    }
    return sink.take();
}

std::expected<std::string, LauncherError> fetch_text(const net::HttpClient& client, const std::string& url) {
    auto body = http_get(client, url);
    if (!body) {
        return std::unexpected(body.error());
    }
    return decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
}

}  // namespace vaelora
