#pragma once

#include <string_view>

#include <curl/curl.h>

#include "core/error.hpp"

namespace vaelora::net {

// Turns a failed libcurl transfer into the launcher's error, tested in this order: time-outs, failures to
// resolve or connect, TLS handshake and certificate failures, then the text rule (a text holding "tls",
// "certificate" or "TLS" is a TLS failure, anything else is NETWORK_OTHER). `error_text` is libcurl's error
// buffer; when it is empty the code's generic text stands in.
[[nodiscard]] LauncherError classify_failure(CURLcode code, std::string_view error_text);

// The text rule alone, for failures that carry no libcurl code.
[[nodiscard]] LauncherError classify_text(std::string text);

}  // namespace vaelora::net
