#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vaelora::test {

class TempDir;

// A real nginx serving one folder on 127.0.0.1 over HTTP and HTTPS (certificate from test_tls()), on free
// ports, with its own configuration, pid, log and temporary folders. Runs in the foreground as a child of
// the test process and is stopped by its PID on destruction. Ranges, keep-alive and sendfile are nginx's own.
class Nginx {
  public:
    struct Options {
        std::filesystem::path root;
        // Extra directives placed inside both server blocks (for example "limit_rate 1m;" or a location).
        std::string server_directives;
    };

    explicit Nginx(Options options);
    ~Nginx();
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // Whether an nginx binary is installed (tests skip themselves when it is not).
    static bool available();

    [[nodiscard]] std::uint16_t http_port() const { return m_http_port; }
    [[nodiscard]] std::uint16_t https_port() const { return m_https_port; }
    // "http://127.0.0.1:PORT" and "https://127.0.0.1:PORT", no trailing "/".
    [[nodiscard]] std::string http_url() const;
    [[nodiscard]] std::string https_url() const;
    // The authority that signed the HTTPS certificate, as a PEM file (the host's --ca-file).
    [[nodiscard]] std::filesystem::path ca_file() const;
    // One line per request: "$status $request_method $request_uri range=$http_range sent=$body_bytes_sent
    // conn=$connection in=$request_length out=$bytes_sent accept=$http_accept" (in and out: request and
    // response bytes with headers; accept "-" when the request had no such header).
    [[nodiscard]] std::vector<std::string> access_log() const;
    [[nodiscard]] pid_t pid() const { return m_pid; }

  private:
    bool start(const Options& options);
    void stop();

    std::unique_ptr<TempDir> m_dir;
    pid_t m_pid = -1;
    std::uint16_t m_http_port = 0;
    std::uint16_t m_https_port = 0;
};

}  // namespace vaelora::test
