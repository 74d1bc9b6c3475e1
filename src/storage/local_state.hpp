#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vaelora {

// What the launcher last installed completely, in the order of the file's keys.
struct LocalState {
    std::optional<std::string> version = {};
    std::optional<std::string> installed_at = {};
    // Carried through unchanged: loaded from the file and written back with the same entries.
    std::map<std::string, std::string> files = {};

    friend bool operator==(const LocalState&, const LocalState&) = default;
};

// storage_dir / "state.json".
[[nodiscard]] std::filesystem::path state_path();

// Never fails: a missing, unreadable or malformed file yields the default state (nothing recorded).
[[nodiscard]] LocalState load_state();
[[nodiscard]] LocalState load_state(const std::filesystem::path& file);

// Rewrites the whole file (its folders are created), replacing the old one atomically.
[[nodiscard]] std::expected<void, LauncherError> save_state(const LocalState& state);
[[nodiscard]] std::expected<void, LauncherError> save_state(const std::filesystem::path& file,
                                                            const LocalState& state);

// storage_dir / "manifest.copy": the last manifest fetched (catalogue/manifest_copy.hpp).
[[nodiscard]] std::filesystem::path manifest_copy_path();
// Beside a manifest copy: the manifest of the release installed last, which a download job reads to copy
// files it already holds under other names.
[[nodiscard]] std::filesystem::path installed_manifest_path(const std::filesystem::path& manifest_copy);

// Deletes the file, read-only or not, so that the next check verifies everything. Never fails. Without a
// file named, the stored manifest goes too: the next check fetches the manifest whole.
void reset_local_state();
void reset_local_state(const std::filesystem::path& file);

// The file's text read strictly: nothing when the whole file is to be ignored. `files` must be an object
// of strings when present (null is refused); unknown keys are skipped.
[[nodiscard]] std::optional<LocalState> state_from_text(std::string_view text);
// The file's text: two-space indent, null for an absent text, `files` as an object, no final line break.
[[nodiscard]] std::string state_to_text(const LocalState& state);

}  // namespace vaelora
