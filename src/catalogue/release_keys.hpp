#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/release_signature.hpp"
#include "net/fetch.hpp"
#include "net/http_client.hpp"

// The keys a launcher trusts for releases and its own updates: those it was built with, until the content
// server publishes key rotations (core/key_rotation.hpp) that those keys signed. The rotations followed are
// kept beside the install state, so that a server that later drops or shortens them cannot bring a revoked
// key back.
namespace vaelora {

// base_url "/keys.sig": the rotation file, for every platform.
[[nodiscard]] std::string key_rotation_url(std::string_view base_url);

// The launcher's copy of the rotations it follows, beside the trust file.
[[nodiscard]] std::filesystem::path rotation_file_beside(const std::filesystem::path& trust_file);

// Reads the rotations kept in `rotation_file` (a copy that does not read back or does not follow from
// `built_in` counts as none), then keys.sig (404: none published). A published chain that holds the kept
// one and more is followed and kept; a shorter one changes nothing; one that is malformed (JSON), not
// signed by a key trusted at each step, or that departs from the kept one is refused (NETWORK_OTHER).
// Transport failures are retried under `retry`.
[[nodiscard]] std::expected<TrustedKeys, LauncherError> trusted_release_keys(
    const net::HttpClient& client, std::string_view base_url, const std::vector<std::string>& built_in,
    const std::filesystem::path& rotation_file, const RetryPolicy& retry = {});

}  // namespace vaelora
