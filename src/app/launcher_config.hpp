#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vaelora {

// Settings of one process run: the content server and any extra trusted authority for it.
struct LauncherConfig {
    std::string content_base_url;
    std::optional<std::filesystem::path> extra_ca_file;
    // The publisher's public key; when set, only signed releases and launcher updates are used.
    std::string release_public_key = {};
};

}  // namespace vaelora
