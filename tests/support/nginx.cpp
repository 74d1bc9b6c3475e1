#include "support/nginx.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/paths.hpp"
#include "support/test_tls.hpp"

extern char** environ;

namespace vaelora::test {

namespace {

std::filesystem::path nginx_binary() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// A port the kernel just handed out on 127.0.0.1; nginx binds it right after (a lost race is retried).
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("nginx: no free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool accepts_connections(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

bool Nginx::available() {
    return !nginx_binary().empty();
}

Nginx::Nginx(Options options) {
    if (!available()) {
        throw std::runtime_error("nginx is not installed");
    }
    m_dir = std::make_unique<TempDir>();
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (start(options)) {
            return;
        }
    }
    std::string log = read_file(m_dir->path() / "logs" / "error.log");
    throw std::runtime_error("nginx did not start: " + log);
}

Nginx::~Nginx() {
    stop();
}

bool Nginx::start(const Options& options) {
    const auto& dir = m_dir->path();
    std::filesystem::create_directories(dir / "logs");
    std::filesystem::create_directories(dir / "tmp");
    test_tls().write_to(dir / "tls");
    m_http_port = free_port();
    do {
        m_https_port = free_port();
    } while (m_https_port == m_http_port);

    std::string d = dir.string();
    std::ostringstream conf;
    conf << "daemon off;\nmaster_process on;\nworker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/logs/error.log warn;\n";
    if (::geteuid() == 0) {
        // Workers would otherwise drop to "nobody" and could not read a test's private folders.
        conf << "user root;\n";
    }
    conf << "events { worker_connections 512; }\n"
         << "http {\n"
         << "    types { text/plain txt; application/json json; }\n"
         << "    default_type application/octet-stream;\n"
         << "    sendfile on;\n    keepalive_requests 100000;\n"
         << "    client_body_temp_path " << d << "/tmp/body;\n"
         << "    proxy_temp_path " << d << "/tmp/proxy;\n"
         << "    fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
         << "    uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
         << "    scgi_temp_path " << d << "/tmp/scgi;\n"
         << "    log_format tests '$status $request_method $request_uri range=$http_range "
            "sent=$body_bytes_sent conn=$connection';\n"
         << "    access_log " << d << "/logs/access.log tests;\n"
         << "    server {\n        listen 127.0.0.1:" << m_http_port << ";\n        root "
         << options.root.string() << ";\n        " << options.server_directives << "\n    }\n"
         << "    server {\n        listen 127.0.0.1:" << m_https_port << " ssl;\n        root "
         << options.root.string() << ";\n"
         << "        ssl_certificate " << d << "/tls/cert.pem;\n"
         << "        ssl_certificate_key " << d << "/tls/key.pem;\n"
         << "        ssl_protocols TLSv1.2 TLSv1.3;\n        " << options.server_directives << "\n    }\n"
         << "}\n";
    {
        std::ofstream out(dir / "nginx.conf", std::ios::trunc);
        out << conf.str();
    }

    std::string binary = nginx_binary().string();
    std::string prefix = d + "/";
    std::string conf_path = d + "/nginx.conf";
    std::string error_log = d + "/logs/error.log";
    std::vector<std::string> args = {binary, "-p", prefix, "-c", conf_path, "-e", error_log};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("nginx: cannot start " + binary);
    }
    m_pid = pid;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;  // it ended: most likely a port was taken meanwhile
            return false;
        }
        if (accepts_connections(m_http_port) && accepts_connections(m_https_port)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return false;
}

void Nginx::stop() {
    if (m_pid <= 0) {
        return;
    }
    // QUIT lets the master wait for its workers; TERM, then KILL, if it does not end in time.
    for (int sig : {SIGQUIT, SIGTERM, SIGKILL}) {
        ::kill(m_pid, sig);
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

std::string Nginx::http_url() const {
    return "http://127.0.0.1:" + std::to_string(m_http_port);
}
std::string Nginx::https_url() const {
    return "https://127.0.0.1:" + std::to_string(m_https_port);
}
std::filesystem::path Nginx::ca_file() const {
    return m_dir->path() / "tls" / "ca.pem";
}

std::vector<std::string> Nginx::access_log() const {
    std::ifstream in(m_dir->path() / "logs" / "access.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace vaelora::test
