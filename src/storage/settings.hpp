#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vaelora {

// The player's choices, in the order of the file's keys. An absent member means "not chosen".
struct Settings {
    std::optional<std::string> locale = {};
    std::optional<std::string> theme = {};
    std::optional<bool> sound_enabled = {};
    std::optional<float> sound_volume = {};
    // Bytes per second for the whole download job, always above 0; absent means no limit.
    std::optional<std::uint64_t> download_limit = {};

    friend bool operator==(const Settings&, const Settings&) = default;
};

inline constexpr bool DEFAULT_SOUND_ENABLED = true;
inline constexpr float DEFAULT_SOUND_VOLUME = 0.5F;

// Never fails: a missing, unreadable or malformed file yields settings with nothing chosen.
[[nodiscard]] Settings load_settings(const std::filesystem::path& file);

// Rewrites the whole file (its folders are created), replacing the old one atomically.
[[nodiscard]] std::expected<void, LauncherError> save_settings(const std::filesystem::path& file,
                                                               const Settings& settings);

// The file's text read strictly: nothing when the whole file is to be ignored (not a JSON object, a
// repeated key, a player choice of the wrong type, anything after the value). A download limit that is not a
// whole number above 0 reads as no limit, the other keys kept. Unknown keys are skipped.
[[nodiscard]] std::optional<Settings> settings_from_text(std::string_view text);
// The file's text: two-space indent, the four player choices always present, null for an absent one or a
// volume that is not finite, the volume in its shortest single-precision form, no line break at the end.
// The download limit follows them only while one is set, so a player who never sets one keeps the file
// exactly as it always was.
[[nodiscard]] std::string settings_to_text(const Settings& settings);

// Below 0 becomes 0, above 1 becomes 1.
[[nodiscard]] float clamp_volume(float volume);

}  // namespace vaelora
