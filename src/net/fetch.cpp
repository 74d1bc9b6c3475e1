#include "net/fetch.hpp"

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

// No standard facility decodes with replacement; this follows the usual "maximal subpart" practice, so a
// truncated sequence costs one U+FFFD and the byte that broke it is read afresh. Valid stretches are copied
// whole: documents are nearly always valid, and often large.
std::string decode_utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    std::size_t valid_from = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            if (b == 0xE0) {
                low = 0xA0;
            } else if (b == 0xED) {
                high = 0x9F;
            }
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            if (b == 0xF0) {
                low = 0x90;
            } else if (b == 0xF4) {
                high = 0x8F;
            }
        }
        std::size_t valid = 1;
        while (length != 0 && valid < length && i + valid < n) {
            auto c = static_cast<unsigned char>(bytes[i + valid]);
            unsigned char lo = valid == 1 ? low : 0x80;
            unsigned char hi = valid == 1 ? high : 0xBF;
            if (c < lo || c > hi) {
                break;
            }
            ++valid;
        }
        if (length != 0 && valid == length) {
            i += length;
            continue;
        }
        out.append(bytes.substr(valid_from, i - valid_from));
        out += REPLACEMENT;
        i += valid;
        valid_from = i;
    }
    out.append(bytes.substr(valid_from));
    return out;
}

}  // namespace vaelora
