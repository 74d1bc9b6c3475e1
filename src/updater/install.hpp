#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "net/http_client.hpp"
#include "updater/launcher_update.hpp"

namespace vaelora {

// The file name the installer is saved under: the URL's text after its last "/", query and fragment
// included. A name that could leave the folder it is saved in (empty, ".", "..", or holding a path
// separator of this platform, or ":" on Windows) becomes "launcher-setup.exe".
[[nodiscard]] std::string installer_file_name(std::string_view installer_url);

// The slowest installer download accepted: less than this on average over any whole window ends it as
// NETWORK_TIMEOUT, so a server that sends a byte now and then cannot hold the installation for ever.
inline constexpr std::uint64_t INSTALLER_MINIMUM_RATE = 1024;
inline constexpr std::chrono::seconds INSTALLER_MINIMUM_RATE_WINDOW{60};

// The installer download's client: like a game file download, 15 s to connect and at most 60 s without a
// received byte; no limit on the whole transfer, so a large installer on a slow line still arrives, but at
// least INSTALLER_MINIMUM_RATE over every INSTALLER_MINIMUM_RATE_WINDOW.
[[nodiscard]] net::ClientOptions installer_client_options(
    const std::optional<std::filesystem::path>& extra_ca_file);

// The largest installer accepted: the download stops as soon as the body passes it.
inline constexpr std::uint64_t MAX_INSTALLER_BYTES = 1024ULL * 1024 * 1024;

// Streams the installer into `folder` under installer_file_name, replacing a file of that name, digesting
// it on the way. NETWORK_* for the request (NETWORK_STATUS with installer_url for a status outside
// 200..299, NETWORK_OTHER for a body longer than MAX_INSTALLER_BYTES), IO for the file, HASH_MISMATCH when
// the digest differs, CANCELLED once `cancel` (when given) is set. After any failure no file of this
// download is left. The saved file's path on success.
[[nodiscard]] std::expected<std::filesystem::path, LauncherError> download_installer(
    const net::HttpClient& client, const LauncherUpdate& info, const std::filesystem::path& folder,
    const std::atomic<bool>* cancel = nullptr);

// download_installer at the content addresses: when `info.installer_url` lies below one of `addresses`, the
// same path below the others is tried in turn after it (in their order) whenever a download fails for a
// reason of the server's (net/content_addresses.hpp: a digest mismatch too). The last failure when none
// succeeds; an installer URL below no content address is tried alone.
[[nodiscard]] std::expected<std::filesystem::path, LauncherError> download_installer(
    const net::HttpClient& client, const LauncherUpdate& info, const std::vector<std::string>& addresses,
    const std::filesystem::path& folder, const std::atomic<bool>* cancel = nullptr);

// Makes the installer executable and starts it with no arguments in the launcher's folder and
// environment, without waiting for it. IO when it cannot be started.
[[nodiscard]] std::expected<void, LauncherError> start_installer(const std::filesystem::path& installer);

}  // namespace vaelora
