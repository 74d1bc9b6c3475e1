#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Where the game and the launcher's own files live. Every call derives its answer afresh from the
// environment; nothing is created or checked for existence here.
namespace vaelora {

// VAELORA_INSTALL_DIR when set; else the executable's folder unless that is a development build tree;
// else the per-user folder; else ".".
[[nodiscard]] std::filesystem::path install_dir();
// install_dir / "Game" / "data": the game files.
[[nodiscard]] std::filesystem::path data_dir();
// The game program, directly in the data folder.
[[nodiscard]] std::filesystem::path game_executable_path();
// The user's local application-data folder / "vaelora" / "Launcher" / "data"; nothing when the user's
// local or roaming application-data folder cannot be obtained.
[[nodiscard]] std::optional<std::filesystem::path> profile_dir();
// The folder of settings.json and state.json: profile_dir, else install_dir.
[[nodiscard]] std::filesystem::path storage_dir();

// The rules of install_dir applied to given inputs: the variable's value, the executable's path and the
// per-user folder, each nothing when unavailable.
[[nodiscard]] std::filesystem::path derive_install_dir(const std::optional<std::string>& variable,
                                                       const std::optional<std::filesystem::path>& executable,
                                                       const std::optional<std::filesystem::path>& profile);

}  // namespace vaelora
