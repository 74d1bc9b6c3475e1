#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/sha256.hpp"
#include "support/loopback_server.hpp"

namespace vaelora::download_test {

// `size` bytes that differ from seed to seed.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761U + 7;
    for (auto& c : out) {
        x = x * 1664525U + 1013904223U;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

inline std::string sha256_of(std::string_view bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.hex_final();
}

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
