#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/release_signature.hpp"
#include "net/fetch.hpp"
#include "net/http_client.hpp"
#include "updater/launcher_update.hpp"

// The launcher update descriptor as its publisher signed it: latest.json is used only when latest.sig,
// signed with a key this launcher trusts, vouches for exactly its bytes.
namespace vaelora {

// latest.json's address with "latest.sig" in place of "latest.json".
[[nodiscard]] std::string launcher_statement_url(std::string_view base_url);

// Fetches latest.sig, then latest.json, and checks the statement (signature, kind, platform, times),
// latest.json's length (a longer body is refused as it arrives, without another attempt), digest and
// version. Nothing when neither is published (404); a refusal is NETWORK_OTHER naming the reason. `now` is
// in seconds since 1970-01-01 UTC.
[[nodiscard]] std::expected<std::optional<LauncherUpdate>, LauncherError> fetch_signed_launcher_update(
    const net::HttpClient& client, std::string_view base_url, const TrustedKeys& keys, std::uint64_t now,
    const RetryPolicy& retry = {});

// As check_launcher_update at several addresses, for a verified descriptor only.
[[nodiscard]] std::expected<std::optional<LauncherUpdate>, LauncherError> check_signed_launcher_update(
    const net::HttpClient& client, const std::vector<std::string>& addresses,
    std::string_view current_version, const TrustedKeys& keys, const RetryPolicy& retry = {});

// The verified descriptor, when it offers the same installer (address and digest) as `offered`, the
// record the page hands back; otherwise a refusal, so only an installer the publisher signed for is run.
[[nodiscard]] std::expected<LauncherUpdate, LauncherError> verified_installer(
    const net::HttpClient& client, const std::vector<std::string>& addresses, const TrustedKeys& keys,
    const LauncherUpdate& offered);

}  // namespace vaelora
