#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vaelora::test {

// One scripted answer of the loopback server.
struct Response {
    unsigned status = 200;
    // Sent after the status line, in order. Content-Length is added unless given here or `no_length` is set.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Silence before the status line is sent.
    std::chrono::milliseconds delay_before_headers{0};
    // The body goes out `trickle_bytes` at a time with `trickle_interval` between pieces (0: all at once).
    std::size_t trickle_bytes = 0;
    std::chrono::milliseconds trickle_interval{0};
    // The connection is closed after this many body bytes (Content-Length still announces the whole body).
    std::optional<std::size_t> drop_after;
    // The connection is closed as soon as the request has been read, before any byte of an answer.
    bool close_without_response = false;
    // A "Range: bytes=N-" or "bytes=N-M" request gets 206 with Content-Range (416 past the end); otherwise
    // Range is ignored and the whole body is sent with `status`.
    bool honour_range = false;
    // The body is sent this many times in a row as one body (Content-Length counts every copy): a long body,
    // or with `no_length` and a huge count an endless one, without holding it in memory.
    std::uint64_t repeat = 1;
    // No Content-Length: the body ends when the connection closes.
    bool no_length = false;
    // "Connection: close" and the connection is closed after this answer.
    bool close_after = false;

    static Response text(unsigned status, std::string body);
    // A redirect to `location` (a path on this server or a full URL).
    static Response redirect(unsigned status, std::string location);
};

// A request as the server received it. Header names are lower-cased.
struct ReceivedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    std::chrono::steady_clock::time_point received_at;
    // Index of the connection it came on (0, 1, ...): equal indices mean a reused connection.
    std::size_t connection = 0;

    [[nodiscard]] std::optional<std::string> header(const std::string& lower_case_name) const;
};

// A scriptable HTTP/1.1 server on 127.0.0.1 (a free port) inside the test process, plain or TLS with a
// certificate from test_tls(). Each path answers with its script of responses in order, the last one
// repeating; unscripted paths answer 404. Connections are kept alive unless a response says otherwise.
class LoopbackServer {
  public:
    struct Options {
        bool https = false;
    };

    LoopbackServer();
    explicit LoopbackServer(Options options);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing "/".
    [[nodiscard]] std::string base_url() const;
    // base_url() followed by `path` (which starts with "/").
    [[nodiscard]] std::string url(const std::string& path) const;
    // The PEM file of the authority that signed the HTTPS certificate (written on first use).
    [[nodiscard]] std::filesystem::path ca_file() const;

    // Replaces the script of `path` (the request target without its query).
    void script(const std::string& path, std::vector<Response> responses);
    void serve(const std::string& path, Response response);

    // Requests received so far, in order of arrival; for one path or all.
    [[nodiscard]] std::vector<ReceivedRequest> requests(const std::string& path) const;
    [[nodiscard]] std::vector<ReceivedRequest> requests() const;
    [[nodiscard]] std::size_t request_count(const std::string& path) const;
    // Connections accepted so far.
    [[nodiscard]] std::size_t connection_count() const;

    struct State;

  private:
    std::shared_ptr<State> m_state;
};

}  // namespace vaelora::test
