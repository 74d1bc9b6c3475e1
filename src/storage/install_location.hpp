#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Where the game and the launcher's own files live: resolved once from the environment at start-up and
// handed to everything that reads or writes them. Nothing is created or checked for existence here.
namespace vaelora {

struct Folders {
    // VAELORA_INSTALL_DIR when set; else the executable's folder unless that is a development build tree;
    // else the per-user folder; else ".".
    std::filesystem::path install;
    // install / "Game" / "data": the game files.
    std::filesystem::path data;
    // The launcher's own files: the user's local application-data folder / "vaelora" / "Launcher" / "data",
    // else (the user's local or roaming application-data folder cannot be obtained) the install folder.
    std::filesystem::path storage;

    // The game program, directly in the data folder.
    [[nodiscard]] std::filesystem::path game_executable() const;
    // The files of the storage folder, each named here only.
    [[nodiscard]] std::filesystem::path settings_file() const;
    [[nodiscard]] std::filesystem::path state_file() const;
    // The last manifest fetched (catalogue/manifest_copy.hpp).
    [[nodiscard]] std::filesystem::path manifest_copy() const;
    // The newest release statement accepted (catalogue/signed_release.hpp).
    [[nodiscard]] std::filesystem::path release_trust_file() const;
};

// The folders of this process, from the environment and the system.
[[nodiscard]] Folders resolve_folders();

// Beside a manifest copy: the manifest of the release installed last, which a download job reads to copy
// files it already holds under other names.
[[nodiscard]] std::filesystem::path installed_manifest_path(const std::filesystem::path& manifest_copy);

// The rules of the install folder applied to given inputs: the variable's value, the executable's path and
// the per-user folder, each nothing when unavailable.
[[nodiscard]] std::filesystem::path derive_install_dir(const std::optional<std::string>& variable,
                                                       const std::optional<std::filesystem::path>& executable,
                                                       const std::optional<std::filesystem::path>& profile);

}  // namespace vaelora
