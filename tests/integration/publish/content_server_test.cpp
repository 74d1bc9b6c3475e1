// scripts/content-server.sh against real nginx on a free loopback port: the demo release is served with
// ranges and sensible types, a second release goes live while it runs, and stop ends it by its pid.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/file_entry.hpp"
#include "core/json.hpp"
#include "support/environment.hpp"
#include "support/paths.hpp"
#include "support/program_run.hpp"

namespace vaelora {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

using Run = test::ProgramRun;

// Runs the script with extra environment variables, collecting its standard output and error.
Run run_script(const std::vector<std::string>& args, const std::vector<std::string>& env_extra) {
    // The script is an argument to bash, so it runs whether or not its file has the executable
    // bit.
    std::vector<std::string> argv = {"bash", (test::source_dir() / "scripts" / "content-server.sh").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::optional<std::string>> changes;
    for (const auto& entry : env_extra) {
        const auto eq = entry.find('=');
        // Only the first "=" splits an entry, so a value may hold more of them. An entry without
        // one sets that variable to the empty string.
        changes[entry.substr(0, eq)] = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
    }
    return test::run_program(argv, test::environment_with(changes));
}

// Binding with port 0 makes the kernel choose an unused port, and getsockname reads that choice
// back. The socket is closed before returning so that the server can bind the same number.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A status of 0 means that no usable answer came back, so a check for 200, 206 or 404 fails on it.
struct Response {
    int status = 0;
    std::string head;
    std::string body;
};

// One HTTP/1.0 GET on loopback: enough to see exactly what the server sends.
Response http_get(std::uint16_t port, const std::string& target, const std::string& extra_header = "") {
    Response response;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return response;
    }
    // The caller's extra header must bring its own line end, as "Range: bytes=1000-\r\n" does,
    // because the "\r\n" added last is the blank line that closes the request. With HTTP/1.0 and
    // no keep-alive header the server closes the connection after its answer.
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + extra_header + "\r\n";
    EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string raw;
    char buffer[65536];
    ssize_t n = 0;
    // The end of the answer is the server's close, where recv returns 0. Content-Length is not
    // looked at.
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto end = raw.find("\r\n\r\n");
    // Twelve bytes are the least that hold a status: in "HTTP/1.1 200" the code takes positions 9
    // to 11, which is what substr(9, 3) reads below.
    if (end == std::string::npos || raw.size() < 12) {
        return response;
    }
    response.status = std::stoi(raw.substr(9, 3));
    response.head = raw.substr(0, end);
    response.body = raw.substr(end + 4);
    return response;
}

// One server lives through the whole test, so the steps build on each other: start, check the
// first release, publish the second, stop, ask for the status.
TEST(ContentServer, ServesTheDemoReleaseWithRangesAndSwapsToTheSecond) {
    TempDir dir;
    const std::uint16_t port = free_port();
    const fs::path server = dir.path() / "server";
    const std::vector<std::string> env = {"VAELORA_BUILD_DIR=" + test::bin_dir().parent_path().string(),
                                          "VAELORA_CONTENT_DIR=" + server.string(),
                                          "VAELORA_CONTENT_PORT=" + std::to_string(port)};
    // Stops the server however the test ends.
    struct StopAtEnd {
        // The guard keeps a reference, so it has to be declared after env and dir. Locals are
        // destroyed in reverse order, which lets stop run while its variables and the server's
        // folder still exist. After a passing run this is a second stop, and its result is
        // ignored.
        const std::vector<std::string>& env;
        ~StopAtEnd() { run_script({"stop"}, env); }
    } stop_at_end{env};

    const auto started = run_script({"start"}, env);
    // A failed start ends the test here, and the guard above still runs on that early return.
    ASSERT_EQ(started.exit_code, 0) << started.output;
    EXPECT_NE(started.output.find("serving release 1.0.0"), std::string::npos) << started.output;

    const auto version = http_get(port, "/linux/version.txt");
    EXPECT_EQ(version.status, 200);
    EXPECT_EQ(version.body, "1.0.0\n");
    EXPECT_NE(version.head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos)
        << version.head;

    const auto manifest_response = http_get(port, "/linux/manifest.json");
    EXPECT_NE(manifest_response.head.find("Content-Type: application/json"), std::string::npos);
    auto manifest = parse_strict(manifest_response.body);
    ASSERT_TRUE(manifest.has_value());
    std::vector<FileEntry> files;
    for (const auto& item : (*manifest)["files"]) {
        files.push_back(file_entry_from_json(item).value());
    }
    // The order is compared too, and it is byte order: "Vaelora" leads because "V" (0x56) sorts
    // before "c" (0x63).
    const std::vector<std::string> expected_paths = {"Vaelora",
                                                     "content/intro.txt",
                                                     "content/lore/Mémoires du port.txt",
                                                     "content/maps/cliffs.map",
                                                     "content/maps/harbor.map",
                                                     "content/music/theme.pak",
                                                     "content/patch-notes.txt",
                                                     "content/readme.txt",
                                                     "content/release.txt",
                                                     "content/world.pak"};
    std::vector<std::string> paths;
    for (const auto& f : files) {
        paths.push_back(f.path);
    }
    EXPECT_EQ(paths, expected_paths);

    // A resumed download: the rest of the file from an offset, as bytes.
    const std::string world = read_file(server / "www" / "linux" / "data" / "content" / "world.pak");
    // 16 MiB is 16777216 bytes, hence the last offset 16777215 in the Content-Range below.
    // Stopping on a wrong size also keeps substr(1000) from throwing on a short file.
    ASSERT_EQ(world.size(), 16U * 1024 * 1024);
    const auto rest = http_get(port, "/linux/data/content/world.pak", "Range: bytes=1000-\r\n");
    EXPECT_EQ(rest.status, 206);
    EXPECT_NE(rest.head.find("Content-Range: bytes 1000-16777215/16777216"), std::string::npos) << rest.head;
    EXPECT_NE(rest.head.find("Content-Type: application/octet-stream"), std::string::npos) << rest.head;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of nearly 16 MiB.
    EXPECT_TRUE(rest.body == world.substr(1000));
    // Percent-encoded names as the launcher sends them.
    EXPECT_EQ(http_get(port, "/linux/data/content/lore/M%C3%A9moires%20du%20port.txt").status, 200);
    EXPECT_EQ(http_get(port, "/.vaelora-publish.lock").status, 404);

    // The second release goes live while the server runs; the file it dropped is pruned.
    const auto second = run_script({"publish-demo", "2"}, env);
    ASSERT_EQ(second.exit_code, 0) << second.output;
    EXPECT_EQ(http_get(port, "/linux/version.txt").body, "1.1.0\n");
    // The first manifest did not list forest.map, so this 200 can come only from the second
    // release, while intro.txt was listed and now has to be gone.
    EXPECT_EQ(http_get(port, "/linux/data/content/maps/forest.map").status, 200);
    EXPECT_EQ(http_get(port, "/linux/data/content/intro.txt").status, 404);

    // The pid has to be read before the stop, since nginx removes its pid file when it exits.
    const pid_t pid = std::stoi(read_file(server / "nginx.pid"));
    const auto stopped = run_script({"stop"}, env);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
    // Signal 0 delivers nothing and only asks whether the process exists, so a non-zero result
    // shows that it is gone.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(run_script({"status"}, env).exit_code, 3);
}

}  // namespace
}  // namespace vaelora
