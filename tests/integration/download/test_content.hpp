#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/content.hpp"
#include "support/loopback_server.hpp"

namespace vaelora::download_test {

using test::pattern;
using test::sha256_of;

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
inline test::Response delayed(std::chrono::milliseconds delay) {
    test::Response r;
    r.delay_before_headers = delay;
    return r;
}

}  // namespace vaelora::download_test
