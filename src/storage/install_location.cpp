/*
 * Works out where things live from three inputs: an environment variable, the executable's path
 * and the user's data folders. resolve_folders gathers them and derive_install_dir picks the first
 * that serves, without querying the system itself. The Folders methods only join a fixed name to a
 * folder already resolved.
 */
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
    // The separators on both sides make it match a whole folder name: "/src/Target/release" counts
    // once lowered, "/src/targets/release" does not.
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
    // A given value wins outright: it is not tested for being a build tree.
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

Folders resolve_folders() {
    std::optional<std::filesystem::path> profile;
    // The roaming folder is only a condition and never part of the path. Without it the profile
    // stays empty, which changes the storage folder and the install fallback alike.
    if (auto local = platform::local_data_dir(); local && platform::roaming_data_dir()) {
        profile = *local / "vaelora" / "Launcher" / "data";
    }
    Folders folders;
    folders.install =
        derive_install_dir(platform::env_var(INSTALL_VARIABLE), platform::executable_path(), profile);
    folders.data = folders.install / "Game" / "data";
    // Storage does not follow the install folder while a profile exists: moving the game through
    // the variable leaves settings and state where they were.
    folders.storage = profile.value_or(folders.install);
    return folders;
}

std::filesystem::path Folders::game_executable() const {
    return data / std::string(GAME_EXECUTABLE_NAME);
}

std::filesystem::path Folders::settings_file() const {
    return storage / "settings.json";
}

std::filesystem::path Folders::state_file() const {
    return storage / "state.json";
}

std::filesystem::path Folders::manifest_copy() const {
    return storage / "manifest.copy";
}

std::filesystem::path Folders::release_trust_file() const {
    return storage / "release-trust.json";
}

std::filesystem::path installed_manifest_path(const std::filesystem::path& manifest_copy) {
    return manifest_copy.parent_path() / "installed-manifest.copy";
}

}  // namespace vaelora
