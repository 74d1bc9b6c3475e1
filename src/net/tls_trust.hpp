#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include <curl/curl.h>

#include "core/error.hpp"

namespace vaelora::net {

// The authorities TLS connections trust: the system's, plus those of an optional extra CA file (PEM). One
// implementation per TLS library that libcurl is built on (OpenSSL on Linux, Schannel on Windows).
class TlsTrust {
  public:
    // Reads the extra CA file now, so a missing or empty file fails the client's construction.
    [[nodiscard]] static std::expected<std::unique_ptr<TlsTrust>, LauncherError> create(
        const std::optional<std::filesystem::path>& extra_ca_file);

    virtual ~TlsTrust() = default;
    TlsTrust(const TlsTrust&) = delete;
    TlsTrust& operator=(const TlsTrust&) = delete;

    // Sets up a new handle to trust these authorities; false when libcurl refuses an option.
    [[nodiscard]] virtual bool configure(CURL* handle) = 0;

  protected:
    TlsTrust() = default;
};

}  // namespace vaelora::net
