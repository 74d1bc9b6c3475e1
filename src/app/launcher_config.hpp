#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vaelora {

// Settings of one process run: the content server and any extra trusted authority for it.
struct LauncherConfig {
    std::string content_base_url;
    std::optional<std::filesystem::path> extra_ca_file;
    // The publisher's public keys (the primary first, then offline backups); when set, only signed releases
    // and launcher updates are used.
    std::vector<std::string> release_public_keys = {};
};

}  // namespace vaelora
