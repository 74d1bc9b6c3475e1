#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "net/fetch.hpp"
#include "net/http_client.hpp"

// Documents whose length and digest were vouched for in advance (a signed statement names both): fetched
// once the length is known, so that a body longer than it, however well it compresses, costs no more than
// the length in memory and transfer.
namespace vaelora {

struct HashedBody {
    std::vector<std::byte> bytes;
    // SHA-256 of `bytes`, lower-case hexadecimal, taken while they arrived.
    std::string sha256;
};

// GET `url` as http_get does (documents may arrive compressed; lengths count decoded bytes), holding at most
// `max_bytes`. A body that passes `max_bytes` stops the transfer as soon as it does and `too_long` is
// returned without another attempt: the server sent something else than the document, and asking again
// only multiplies the cost. Transport failures are retried under `retry` (net/fetch.hpp).
[[nodiscard]] std::expected<HashedBody, LauncherError> fetch_hashed(const net::HttpClient& client,
                                                                    const std::string& url,
                                                                    std::size_t max_bytes,
                                                                    const LauncherError& too_long,
                                                                    const RetryPolicy& retry = {});

}  // namespace vaelora
