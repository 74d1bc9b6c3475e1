#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "storage/install_location.hpp"

namespace vaelora {

// What the launcher last installed completely, in the order of the file's keys.
struct LocalState {
    std::optional<std::string> version = {};
    std::optional<std::string> installed_at = {};
    // Carried through unchanged: loaded from the file and written back with the same entries.
    std::map<std::string, std::string> files = {};

    friend bool operator==(const LocalState&, const LocalState&) = default;
};

// Never fails: a missing, unreadable or malformed file yields the default state (nothing recorded).
[[nodiscard]] LocalState load_state(const std::filesystem::path& file);

// Rewrites the whole file (its folders are created), replacing the old one atomically.
[[nodiscard]] std::expected<void, LauncherError> save_state(const std::filesystem::path& file,
                                                            const LocalState& state);

// Deletes the install state file, read-only or not, so that the next check verifies everything, and the
// stored manifests, so that it fetches the manifest whole. Never fails.
void reset_local_state(const Folders& folders);

// The file's text read strictly: nothing when the whole file is to be ignored. `files` must be an object
// of strings when present (null is refused); unknown keys are skipped.
[[nodiscard]] std::optional<LocalState> state_from_text(std::string_view text);
// The file's text: two-space indent, null for an absent text, `files` as an object, no final line break.
[[nodiscard]] std::string state_to_text(const LocalState& state);

}  // namespace vaelora
