#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vaelora {

// Settings of one process run: the content server and any extra trusted authority for it.
struct LauncherConfig {
    std::string content_base_url;
    std::optional<std::filesystem::path> extra_ca_file;
};

}  // namespace vaelora
