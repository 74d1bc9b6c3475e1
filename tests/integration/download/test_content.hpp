/*
 * Shared helpers for the download tests: small builders for the loopback server's scripted
 * answers, and a publisher that writes a complete release into a temporary tree. The builders that
 * carry a body start from the plain one and add a single behaviour to it, so a test states just
 * what differs from an ordinary answer.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/build_config.hpp"
#include "core/json.hpp"
#include "support/content.hpp"
#include "support/host_process.hpp"
#include "support/loopback_server.hpp"
#include "support/nginx.hpp"
#include "support/paths.hpp"

namespace vaelora::download_test {

using test::HostProcess;
using test::Nginx;
using test::pattern;
using test::sha256_of;
using test::TempDir;

// Scripted answers of the loopback server, built field by field.
inline test::Response whole(std::string body) {
    test::Response r;
    r.body = std::move(body);
    return r;
}
inline test::Response ranged(std::string body) {
    test::Response r = whole(std::move(body));
    r.honour_range = true;
    return r;
}
inline test::Response dropped(std::string body, std::size_t after) {
    test::Response r = whole(std::move(body));
    r.drop_after = after;
    return r;
}
inline test::Response trickled(std::string body, std::size_t bytes, std::chrono::milliseconds interval) {
    test::Response r = whole(std::move(body));
    r.trickle_bytes = bytes;
    r.trickle_interval = interval;
    return r;
}
// Leaves the body at its default, so this suits requests expected to be given up before the answer
// comes.
inline test::Response delayed(std::chrono::milliseconds delay) {
    test::Response r;
    r.delay_before_headers = delay;
    return r;
}

// A release laid out below `tree` as the publisher lays it out for this system: each file under data/, the
// manifest naming them all, and version.txt.
inline void publish_release(const test::TempDir& tree, const std::string& version,
                            const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string platform(OS_NAME);
    Json entries = Json::array();
    for (const auto& [path, bytes] : files) {
        tree.write(platform + "/data/" + path, bytes);
        // Size and hash come from the bytes just written. A test that wants a damaged file
        // overwrites it after publishing, and the manifest then still describes the good one.
        entries.push_back({{"path", path}, {"size", bytes.size()}, {"sha256", sha256_of(bytes)}});
    }
    tree.write(platform + "/manifest.json", Json{{"version", version},
                                                 {"generated_at", "2026-01-01T00:00:00+00:00"},
                                                 {"hash", "-"},
                                                 {"files", entries}}
                                                .dump());
    // The newline belongs to the file; the mirrors test expects the host to report plain "2.0".
    tree.write(platform + "/version.txt", version + "\n");
}

}  // namespace vaelora::download_test
