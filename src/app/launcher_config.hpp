#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/install_location.hpp"

namespace vaelora {

// Settings of one process run: the content server, any extra trusted authority for it, and the folders the
// launcher works in.
struct LauncherConfig {
    // The content server's address, the preferred one when there are several (net/content_addresses.hpp).
    std::string content_base_url;
    std::optional<std::filesystem::path> extra_ca_file;
    // The publisher's public keys (the primary first, then offline backups); when set, only signed releases
    // and launcher updates are used.
    std::vector<std::string> release_public_keys = {};
    // Further addresses serving the same tree, in order of preference after `content_base_url`.
    std::vector<std::string> other_base_urls = {};
    // Resolved once at start-up (storage/install_location.hpp); commands never read the environment for them.
    Folders folders = {};

    // Every address, the preferred first.
    [[nodiscard]] std::vector<std::string> content_addresses() const {
        std::vector<std::string> all{content_base_url};
        all.insert(all.end(), other_base_urls.begin(), other_base_urls.end());
        return all;
    }
};

}  // namespace vaelora
