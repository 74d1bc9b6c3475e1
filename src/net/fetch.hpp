#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "net/http_client.hpp"

// The retrying fetch of the small remote documents (version, manifest, launcher update descriptor).
namespace vaelora {

// Failures worth another attempt: time-outs, connection failures, other transport failures and 5xx
// statuses. TLS failures, other statuses, IO and JSON failures are final.
[[nodiscard]] bool is_retryable(const LauncherError& error);

struct RetryPolicy {
    int attempts = 3;
    // The wait after the first failed attempt; it doubles after every wait taken.
    std::chrono::milliseconds first_wait{1000};
    // How a wait is spent; the calling thread sleeps when empty (tests record the waits instead).
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Runs `attempt` (a callable returning std::expected<T, LauncherError>, a fresh request each call) up to
// `policy.attempts` times: the first success is returned, a failure that is not retryable at once, and
// after the last attempt its failure unchanged. `label` names the fetch for the reader of the code only.
template <class Attempt>
auto with_retry([[maybe_unused]] std::string_view label, Attempt&& attempt, const RetryPolicy& policy = {})
    -> std::invoke_result_t<Attempt&> {
    auto wait = policy.first_wait;
    for (int number = 1;; ++number) {
        auto result = attempt();
        if (result || !is_retryable(result.error()) || number >= policy.attempts) {
            return result;
        }
        if (policy.sleep) {
            policy.sleep(wait);
        } else {
            std::this_thread::sleep_for(wait);
        }
        wait *= 2;
    }
}

// One GET with the shared client: the whole body, or the classified failure. A final status outside
// 200..299 is NETWORK_STATUS with `url` exactly as given; its body is not read.
[[nodiscard]] std::expected<std::vector<std::byte>, LauncherError> http_get(const net::HttpClient& client,
                                                                            const std::string& url);

// http_get decoded as UTF-8, every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::expected<std::string, LauncherError> fetch_text(const net::HttpClient& client,
                                                                   const std::string& url);

}  // namespace vaelora
