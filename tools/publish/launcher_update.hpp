#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "release_names.hpp"
#include "signing.hpp"

namespace vaelora::publish {

struct LauncherUpdateOptions {
    std::filesystem::path installer;
    std::string version;
    // The content server's root as launchers reach it (no trailing "/"); installer_url is made from it.
    std::string base_url;
    std::optional<std::string> notes;
    std::string released_at;
    std::filesystem::path out;
    PlatformRules platform;
    // Signs the descriptor: latest.sig, a statement over latest.json's bytes, follows it.
    std::optional<Signer> signer = {};
};

// Copies the installer to <out>/launcher-updates/<platform>/<its file name>, then replaces latest.json
// there (temporary file, rename) with {"version", "installer_url", "installer_sha256", "released_at",
// "notes"}. Returns the descriptor written.
[[nodiscard]] std::expected<Json, LauncherError> publish_launcher_update(
    const LauncherUpdateOptions& options);

// Why launchers could not use an installer file name: the launcher saves the download under the last
// segment of installer_url taken literally, so the name must need no percent-encoding.
[[nodiscard]] std::optional<std::string> installer_name_problem(std::string_view name);

// Why a launcher version would never be offered: launchers compare the numeric pieces of "1.2.3" (leading
// "v" dropped, unreadable pieces skipped), so a text without any readable piece compares as nothing.
[[nodiscard]] std::optional<std::string> launcher_version_problem(std::string_view version);

// The base address with trailing "/" removed, or why it cannot be used: http(s) only, plain http only on
// the loopback host (as for the launcher's own content address).
[[nodiscard]] std::expected<std::string, LauncherError> normalized_base_url(std::string_view url);

}  // namespace vaelora::publish
