/*
 * Runs a real nginx as a child process for tests. The constructor makes one temporary folder and
 * calls start() up to five times; each attempt picks new ports, rewrites the configuration in that
 * folder, spawns nginx and polls until both ports accept connections. m_pid ties the parts
 * together: start() sets it, and it goes back to -1 once the child has been reaped, by start() or
 * by stop(). The destructor stops nginx before the folder it works in is removed.
 */
#include "support/nginx.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "support/paths.hpp"
#include "support/test_tls.hpp"

extern char** environ;

namespace vaelora::test {

namespace {

// Tries fixed places and not PATH; an empty path means that none of them holds an executable,
// which is what available() tests.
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
    // The port in addr is still 0, which asks the kernel to choose; getsockname() then writes the
    // chosen number back into addr.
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

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
    // The search goes on behind the inserted value, so a value that contains its own placeholder
    // cannot loop forever. With "listen @HTTP_PORT@;" and "8080" the match is at 7 and the search
    // resumes at 11, on the ";".
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

// The project's one nginx configuration (the template the scripts and benchmarks fill in too), for a server
// on both ports that logs every request and, started by root, runs its workers as the served folder's owner.
std::string nginx_config(const std::filesystem::path& dir, const std::filesystem::path& root,
                         std::uint16_t http_port, std::uint16_t https_port) {
    std::ifstream in(source_dir() / "scripts" / "lib" / "nginx.conf.in");
    if (!in) {
        throw std::runtime_error("nginx: cannot read the configuration template");
    }
    // Stays empty without root, so that @USER@ simply vanishes from the configuration.
    std::string user;
    if (::geteuid() == 0) {
        // Workers would otherwise drop to "nobody" and could not read a test's private folders.
        struct stat info {};
        const passwd* owner = ::stat(root.c_str(), &info) == 0 ? ::getpwuid(info.st_uid) : nullptr;
        const group* group = owner != nullptr ? ::getgrgid(info.st_gid) : nullptr;
        // A failed lookup falls back to "root"; an owner "web" with the group "staff" gives "user
        // web staff;".
        user = "user " + std::string(owner != nullptr ? owner->pw_name : "root") + " " +
               std::string(group != nullptr ? group->gr_name : "root") + ";";
    }
    const std::pair<std::string_view, std::string> values[] = {
        {"@DIR@", dir.string()},
        {"@ROOT@", root.string()},
        {"@WORKERS@", "1"},
        {"@USER@", user},
        {"@ACCESS_LOG@", dir.string() + "/logs/access.log vaelora"},
        {"@HTTP_PORT@", std::to_string(http_port)},
        {"@HTTPS_PORT@", std::to_string(https_port)},
    };
    std::string conf;
    constexpr std::string_view HTTPS_LINE = "@HTTPS@";
    for (std::string line; std::getline(in, line);) {
        // Only the marker is cut off, the rest of the line stays. A line that begins with
        // "@HTTPS_PORT@" does not match, as its seventh character is "_" and not "@".
        if (line.starts_with(HTTPS_LINE)) {
            line.erase(0, HTTPS_LINE.size());
        }
        for (const auto& [placeholder, value] : values) {
            replace_all(line, placeholder, value);
        }
        conf += line;
        conf += '\n';
    }
    return conf;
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
    // Read before throwing: once the exception leaves the constructor, m_dir is destroyed and the
    // log goes with it.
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
    // free_port() has closed its socket by the time it returns, so the kernel may hand out the
    // same number twice.
    do {
        m_https_port = free_port();
    } while (m_https_port == m_http_port);

    {
        std::ofstream out(dir / "site.conf", std::ios::trunc);
        out << options.server_directives << "\n";
    }
    {
        std::ofstream out(dir / "nginx.conf", std::ios::trunc);
        out << nginx_config(dir, options.root, m_http_port, m_https_port);
    }

    // In the foreground, as a child of the test process, so that it is stopped by its PID.
    std::string d = dir.string();
    std::string binary = nginx_binary().string();
    // "-e" sends early errors too to the log that the constructor quotes, and "daemon off;" keeps
    // nginx from forking away, so m_pid stays the master's.
    std::vector<std::string> args = {
        binary, "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/logs/error.log", "-g", "daemon off;"};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // An exception here leaves the constructor's loop at once; only a false result is tried again.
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
    // No child may be left behind, since the next attempt overwrites m_pid.
    stop();
    return false;
}

void Nginx::stop() {
    // kill() with 0 or -1 would signal a whole group of processes or nearly all of them, so
    // nothing is sent without a child.
    if (m_pid <= 0) {
        return;
    }
    // QUIT lets the master wait for its workers; TERM, then KILL, if it does not end in time.
    for (int sig : {SIGQUIT, SIGTERM, SIGKILL}) {
        ::kill(m_pid, sig);
        // 100 checks 20 ms apart give each signal about 2 seconds, so stopping takes about 6
        // seconds at worst.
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

// Reads the file anew on each call; a log that cannot be opened gives an empty list.
std::vector<std::string> Nginx::access_log() const {
    std::ifstream in(m_dir->path() / "logs" / "access.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace vaelora::test
