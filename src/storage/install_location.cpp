#include "storage/install_location.hpp"

#include <algorithm>
#include <string_view>

#include "core/build_config.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"

namespace vaelora {

namespace {

constexpr const char* INSTALL_VARIABLE = "VAELORA_INSTALL_DIR";

// A launcher started from a build tree would otherwise install the game among the build outputs. The
// markers are ASCII, so the folder's native text is searched as it is, without any conversion.
bool in_development_tree(const std::filesystem::path& folder) {
    using Text = std::filesystem::path::string_type;
    Text text = folder.native();
    std::transform(text.begin(), text.end(), text.begin(), ascii_lower<Text::value_type>);
    for (std::string_view marker : {"\\target\\", "/target/"}) {
        if (text.find(Text(marker.begin(), marker.end())) != Text::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::filesystem::path derive_install_dir(const std::optional<std::string>& variable,
                                         const std::optional<std::filesystem::path>& executable,
                                         const std::optional<std::filesystem::path>& profile) {
    if (variable) {
        return path_from_utf8(*variable);
    }
    if (executable && executable->has_parent_path()) {
        auto folder = executable->parent_path();
        if (!in_development_tree(folder)) {
            return folder;
        }
    }
    if (profile) {
        return *profile;
    }
    return ".";
}

std::filesystem::path install_dir() {
    return derive_install_dir(platform::env_var(INSTALL_VARIABLE), platform::executable_path(),
                              profile_dir());
}

std::filesystem::path data_dir() {
    return install_dir() / "Game" / "data";
}

std::filesystem::path game_executable_path() {
    return data_dir() / std::string(GAME_EXECUTABLE_NAME);
}

std::optional<std::filesystem::path> profile_dir() {
    auto local = platform::local_data_dir();
    if (!local || !platform::roaming_data_dir()) {
        return std::nullopt;
    }
    return *local / "vaelora" / "Launcher" / "data";
}

std::filesystem::path storage_dir() {
    if (auto profile = profile_dir()) {
        return *profile;
    }
    return install_dir();
}

}  // namespace vaelora
