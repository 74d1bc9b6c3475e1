#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "core/text.hpp"
#include "support/paths.hpp"
#include "support/test_tls.hpp"

namespace vaelora::test {

Response Response::text(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Response Response::redirect(unsigned status, std::string location) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

std::optional<std::string> ReceivedRequest::header(const std::string& lower_case_name) const {
    // converse stores names in lower case, so a name with capitals finds nothing here.
    auto it = headers.find(lower_case_name);
    if (it == headers.end()) {
        return std::nullopt;
    }
    return it->second;
}

namespace {

// Checked before each read, so an unfinished head can grow past this by up to one chunk before the
// connection ends.
constexpr std::size_t MAX_HEAD = 64 * 1024;

std::string trim(const std::string& text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

const char* reason(unsigned status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 307:
            return "Temporary Redirect";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// One accepted connection, plain or TLS.
class Stream {
  public:
    // The TLS handshake runs here, on the connection's own thread, so a slow client does not hold
    // up accept_loop. The descriptor is not owned: serve_connection closes it.
    Stream(int fd, SSL_CTX* tls) : m_fd(fd) {
        if (tls != nullptr) {
            m_ssl = SSL_new(tls);
            SSL_set_fd(m_ssl, fd);
            if (SSL_accept(m_ssl) != 1) {
                m_ok = false;
            }
        }
    }
    ~Stream() {
        if (m_ssl != nullptr) {
            SSL_free(m_ssl);
        }
        // OpenSSL queues errors per thread; this drops what a failed handshake or read left
        // behind.
        ERR_clear_error();
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    [[nodiscard]] bool ok() const { return m_ok; }

    // Bytes read, 0 at the end of the stream or on failure.
    std::size_t read(char* data, std::size_t size) {
        if (m_ssl != nullptr) {
            int n = SSL_read(m_ssl, data, static_cast<int>(size));
            return n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        ssize_t n = ::recv(m_fd, data, size, 0);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    bool write(std::string_view data) {
        // One call may take only part of the data, so the loop goes on with the rest.
        while (!data.empty()) {
            if (m_ssl != nullptr) {
                int n = SSL_write(m_ssl, data.data(), static_cast<int>(data.size()));
                if (n <= 0) {
                    return false;
                }
                data.remove_prefix(static_cast<std::size_t>(n));
            } else {
                // With MSG_NOSIGNAL a client that has gone gives an error here instead of a
                // SIGPIPE, which would end the test program.
                ssize_t n = ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
                if (n <= 0) {
                    return false;
                }
                data.remove_prefix(static_cast<std::size_t>(n));
            }
        }
        return true;
    }

    // A clean end of the answer: the TLS close notification, then the end of the TCP stream.
    void finish() {
        if (m_ssl != nullptr) {
            SSL_shutdown(m_ssl);
        }
    }

  private:
    int m_fd;
    SSL* m_ssl = nullptr;
    bool m_ok = true;
};

// Both ends are inclusive; `last` is empty for an open range such as "bytes=100-".
struct ByteRange {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
};

// Takes a single range with a start: "bytes=100-199" gives 100 and 199. A suffix such as
// "bytes=-500" or a list gives nothing, and answer then sends the whole body.
std::optional<ByteRange> parse_range(const std::string& value) {
    const std::string prefix = "bytes=";
    if (value.rfind(prefix, 0) != 0) {
        return std::nullopt;
    }
    std::string bounds = value.substr(prefix.size());
    auto dash = bounds.find('-');
    if (dash == std::string::npos || dash == 0 || bounds.find(',') != std::string::npos) {
        return std::nullopt;
    }
    // stoull throws on text that does not start with a number and on one too large for its type.
    try {
        ByteRange range;
        range.first = std::stoull(bounds.substr(0, dash));
        if (dash + 1 < bounds.size()) {
            range.last = std::stoull(bounds.substr(dash + 1));
        }
        return range;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// What the threads share. The listening socket, port and TLS context are set before the acceptor
// starts and need no lock; the scripts, counters, log, descriptors and thread list are touched
// under `mutex`.
struct LoopbackServer::State {
    bool https = false;
    int listen_fd = -1;
    std::uint16_t port = 0;
    SSL_CTX* tls = nullptr;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> stopping{false};
    std::map<std::string, std::vector<Response>> scripts;
    // How many requests each path has had since its script was set; pick uses it as the index into
    // the script.
    std::map<std::string, std::size_t> served;
    std::vector<ReceivedRequest> log;
    std::set<int> open_fds;
    std::vector<std::thread> connections;
    std::size_t accepted = 0;
    std::thread acceptor;
    mutable std::unique_ptr<TempDir> ca_folder;

    // Sleeps unless the server stops first; false when it stops.
    bool pause(std::chrono::milliseconds duration) {
        if (duration.count() <= 0) {
            return !stopping;
        }
        std::unique_lock lock(mutex);
        // The predicate ignores stray wake-ups, so the wait ends early only when the server stops.
        wake.wait_for(lock, duration, [this] { return stopping.load(); });
        return !stopping;
    }

    void accept_loop() {
        while (!stopping) {
            pollfd p{listen_fd, POLLIN, 0};
            // The 100 ms time-out brings the loop back to the stop flag even when nobody connects.
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            int fd = ::accept(listen_fd, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            // Without TCP_NODELAY the system could hold back small pieces and merge them, which
            // would blur a trickled answer.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(mutex);
            // The stop may have come since the loop's own check; this connection is then closed
            // without being registered.
            if (stopping) {
                ::close(fd);
                break;
            }
            open_fds.insert(fd);
            std::size_t index = accepted++;
            // The thread object stays in the list after its connection has ended, until the
            // destructor joins it. The new thread cannot unregister its descriptor too early,
            // since that needs the lock held here.
            connections.emplace_back([this, fd, index] { serve_connection(fd, index); });
        }
    }

    // Responses go out in order and the last one repeats: with two scripted, three requests get
    // indexes 0, 1 and 1. The result is a copy, so script may replace the list while an answer is
    // being sent. A path with no responses gets a 404 and is not counted.
    Response pick(const std::string& path) {
        std::lock_guard lock(mutex);
        auto it = scripts.find(path);
        if (it == scripts.end() || it->second.empty()) {
            return Response::text(404, "not found\n");
        }
        std::size_t n = served[path]++;
        return it->second[std::min(n, it->second.size() - 1)];
    }

    void serve_connection(int fd, std::size_t index) {
        {
            // The inner scope destroys the stream, and with it the TLS object, before the
            // descriptor is closed.
            Stream stream(fd, tls);
            if (stream.ok()) {
                converse(stream, index);
            }
        }
        // Erasing and closing happen under one lock; otherwise the destructor could shut down a
        // descriptor number the system had already given to something else.
        std::lock_guard lock(mutex);
        open_fds.erase(fd);
        ::close(fd);
    }

    // Serves requests one after another on the same connection. The buffer outlives each pass,
    // because a read may already hold the start of the next request. Bodies are not read: whatever
    // follows a head is taken as the next request.
    void converse(Stream& stream, std::size_t index) {
        std::string buffer;
        char chunk[16384];
        while (!stopping) {
            std::size_t end;
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                if (buffer.size() > MAX_HEAD) {
                    return;
                }
                std::size_t n = stream.read(chunk, sizeof chunk);
                if (n == 0) {
                    return;
                }
                buffer.append(chunk, n);
            }
            std::string head = buffer.substr(0, end);
            buffer.erase(0, end + 4);

            ReceivedRequest request;
            request.received_at = std::chrono::steady_clock::now();
            request.connection = index;
            std::size_t line_end = head.find("\r\n");
            std::string request_line = head.substr(0, line_end);
            auto sp1 = request_line.find(' ');
            auto sp2 = request_line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
            // A malformed request line ends the connection before anything is logged.
            if (sp1 == std::string::npos || sp2 == std::string::npos) {
                return;
            }
            request.method = request_line.substr(0, sp1);
            request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
            // `pos` stands on the "\r\n" before a header line, hence the + 2. A head with only a
            // request line has none, so the loop is skipped.
            std::size_t pos = line_end;
            while (pos != std::string::npos && pos < head.size()) {
                std::size_t next = head.find("\r\n", pos + 2);
                std::string line =
                    head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
                auto colon = line.find(':');
                if (colon != std::string::npos) {
                    // A repeated header keeps its last value.
                    request.headers[ascii_lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
                }
                pos = next;
            }
            // The query is cut off for the lookup only: "/a?x=1" uses the script of "/a", while
            // the logged target stays whole.
            std::string path = request.target.substr(0, request.target.find('?'));
            bool client_closes = ascii_lower(request.header("connection").value_or("")) == "close";
            {
                // Logged before the answer, so a client that has its answer finds the request in
                // requests(), and dropped requests are recorded as well.
                std::lock_guard lock(mutex);
                log.push_back(request);
            }

            Response response = pick(path);
            // pick has already counted this request, so a retry after a dropped connection gets
            // the next scripted response.
            if (response.close_without_response || !pause(response.delay_before_headers)) {
                return;
            }
            if (!answer(stream, request, response)) {
                return;
            }
            // Without a length, the end of the connection is what tells the client that the body
            // is complete.
            if (response.close_after || response.no_length || client_closes) {
                stream.finish();
                return;
            }
        }
    }

    // Sends one answer; false when the connection must end here.
    bool answer(Stream& stream, const ReceivedRequest& request, const Response& response) {
        unsigned status = response.status;
        // A view into `response`, which converse keeps alive during the call; a range only narrows
        // the view.
        std::string_view body = response.body;
        std::vector<std::pair<std::string, std::string>> headers = response.headers;
        auto range_header = request.header("range");
        if (response.honour_range && range_header) {
            if (auto range = parse_range(*range_header)) {
                std::uint64_t size = body.size();
                // An empty body ends here for every range, so size - 1 below cannot wrap.
                if (range->first >= size) {
                    status = 416;
                    headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
                    body = {};
                } else {
                    // An end beyond the body is capped: for 10 bytes, "bytes=4-99" gives last = 9,
                    // the header "bytes 4-9/10" and 6 bytes.
                    std::uint64_t last = std::min(range->last.value_or(size - 1), size - 1);
                    status = 206;
                    headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                              std::to_string(last) + "/" +
                                                              std::to_string(size));
                    body = body.substr(range->first, last - range->first + 1);
                }
            }
        }
        // A scripted Content-Length takes the place of the computed one, so a test can announce a
        // length the body does not have.
        bool has_length = std::any_of(headers.begin(), headers.end(),
                                      [](const auto& h) { return ascii_lower(h.first) == "content-length"; });
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
        for (const auto& [name, value] : headers) {
            head += name + ": " + value + "\r\n";
        }
        if (!has_length && !response.no_length) {
            // Counts the copies but not a cut by drop_after: 3 bytes repeated 4 times announce 12,
            // even if fewer are sent.
            head += "Content-Length: " + std::to_string(body.size() * response.repeat) + "\r\n";
        }
        if (response.close_after || response.no_length) {
            head += "Connection: close\r\n";
        }
        head += "\r\n";
        if (!stream.write(head)) {
            return false;
        }
        // Starts at 1 because the last copy is sent below, where drop_after and the trickle apply:
        // with repeat 4, three whole copies go out here.
        for (std::uint64_t copy = 1; copy < response.repeat; ++copy) {
            if (!stream.write(body)) {
                return false;
            }
        }
        std::size_t limit = std::min(body.size(), response.drop_after.value_or(body.size()));
        std::string_view to_send = body.substr(0, limit);
        std::size_t step = response.trickle_bytes == 0 ? to_send.size() : response.trickle_bytes;
        while (!to_send.empty()) {
            std::size_t n = std::min(step, to_send.size());
            if (!stream.write(to_send.substr(0, n))) {
                return false;
            }
            to_send.remove_prefix(n);
            // No pause follows the last piece; false means the server is stopping.
            if (!to_send.empty() && response.trickle_bytes != 0 && !pause(response.trickle_interval)) {
                return false;
            }
        }
        // A cut answer returns false, so converse leaves without the TLS close notification and
        // the client sees a broken transfer. With 10 bytes and drop_after 4, limit is 4 and the
        // connection ends; with drop_after 10 the answer counts as whole.
        return limit == body.size();
    }
};

LoopbackServer::LoopbackServer() : LoopbackServer(Options{}) {}

LoopbackServer::LoopbackServer(Options options) : m_state(std::make_shared<State>()) {
    State& s = *m_state;
    s.https = options.https;
    if (s.https) {
        const TestTls& tls = test_tls();
        s.tls = SSL_CTX_new(TLS_server_method());
        BIO* cert_bio =
            BIO_new_mem_buf(tls.server_cert_pem.data(), static_cast<int>(tls.server_cert_pem.size()));
        X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
        BIO* key_bio =
            BIO_new_mem_buf(tls.server_key_pem.data(), static_cast<int>(tls.server_key_pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
        bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(s.tls, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(s.tls, key) == 1;
        // The context holds its own references, so these are released whether or not loading
        // worked; both free functions accept null.
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(cert_bio);
        BIO_free(key_bio);
        if (!ok) {
            throw std::runtime_error("loopback server: cannot load the test certificate");
        }
    }
    // SOCK_CLOEXEC keeps programs started by a test from inheriting the listening socket and
    // holding the port open.
    s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname below tells which.
    addr.sin_port = 0;
    if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s.listen_fd, 64) != 0) {
        throw std::runtime_error("loopback server: cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    s.port = ntohs(addr.sin_port);
    // Comes last, when all that accept_loop reads is set. The reference stays valid because the
    // destructor joins this thread while m_state still holds the State.
    s.acceptor = std::thread([&s] { s.accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    State& s = *m_state;
    {
        // Set under the mutex: otherwise the flag could change between pause's check and its wait,
        // and the notification would be lost.
        std::lock_guard lock(s.mutex);
        s.stopping = true;
    }
    s.wake.notify_all();
    // Once the acceptor has ended, no connection can be added, so the lists below are final.
    s.acceptor.join();
    ::close(s.listen_fd);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(s.mutex);
        // Wakes threads blocked on a socket; closing is left to serve_connection.
        for (int fd : s.open_fds) {
            ::shutdown(fd, SHUT_RDWR);
        }
        // Moved out so that the joins run without the lock, which each connection thread needs to
        // finish.
        threads.swap(s.connections);
    }
    for (auto& t : threads) {
        t.join();
    }
    if (s.tls != nullptr) {
        SSL_CTX_free(s.tls);
    }
}

std::uint16_t LoopbackServer::port() const {
    return m_state->port;
}

std::string LoopbackServer::base_url() const {
    return std::string(m_state->https ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_state->port);
}

std::string LoopbackServer::url(const std::string& path) const {
    return base_url() + path;
}

std::filesystem::path LoopbackServer::ca_file() const {
    std::lock_guard lock(m_state->mutex);
    // The certificate files are written on the first call; later calls return the same path.
    if (!m_state->ca_folder) {
        m_state->ca_folder = std::make_unique<TempDir>();
        test_tls().write_to(m_state->ca_folder->path());
    }
    return m_state->ca_folder->path() / "ca.pem";
}

void LoopbackServer::script(const std::string& path, std::vector<Response> responses) {
    std::lock_guard lock(m_state->mutex);
    m_state->scripts[path] = std::move(responses);
    // A new script starts from its first response, even if the path was requested before.
    m_state->served[path] = 0;
}

void LoopbackServer::serve(const std::string& path, Response response) {
    script(path, {std::move(response)});
}

std::vector<ReceivedRequest> LoopbackServer::requests(const std::string& path) const {
    std::lock_guard lock(m_state->mutex);
    std::vector<ReceivedRequest> out;
    for (const auto& r : m_state->log) {
        // Cuts the query as converse does, so "/a" also finds requests for "/a?x=1".
        if (r.target.substr(0, r.target.find('?')) == path) {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<ReceivedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(m_state->mutex);
    // Returns a copy, since connection threads may go on adding to the log.
    return m_state->log;
}

std::size_t LoopbackServer::request_count(const std::string& path) const {
    return requests(path).size();
}

std::size_t LoopbackServer::connection_count() const {
    std::lock_guard lock(m_state->mutex);
    // Includes connections that never sent a request or failed the TLS handshake.
    return m_state->accepted;
}

}  // namespace vaelora::test
