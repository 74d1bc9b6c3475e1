/*
 * Turns the player's choices into the file's text and back, and bounds a volume. read_settings
 * finds each member by its position in the key list of settings_from_text, so the two must change
 * together. The text is assembled by hand in settings_to_text, which therefore has to keep commas
 * and quoting valid for the strict reader.
 */
#include "storage/settings.hpp"

#include <cmath>

#include "core/json.hpp"
#include "storage/json_file.hpp"

namespace vaelora {

namespace {

using storage_detail::json_text;

std::expected<Settings, LauncherError> read_settings(const std::vector<const Json*>& f) {
    Settings settings;
    auto locale = read_optional_string(f[0], "locale");
    auto theme = read_optional_string(f[1], "theme");
    if (!locale || !theme) {
        return std::unexpected(!locale ? locale.error() : theme.error());
    }
    settings.locale = std::move(*locale);
    settings.theme = std::move(*theme);
    // Null counts as not chosen, just like an absent key: settings_to_text writes null for an
    // unset choice, and that must load again.
    if (f[2] != nullptr && !f[2]->is_null()) {
        auto enabled = read_bool(f[2], "sound_enabled");
        if (!enabled) {
            return std::unexpected(enabled.error());
        }
        settings.sound_enabled = *enabled;
    }
    if (f[3] != nullptr && !f[3]->is_null()) {
        auto volume = read_f32(f[3], "sound_volume");
        if (!volume) {
            return std::unexpected(volume.error());
        }
        // The range is not limited here; clamp_volume is a separate step.
        settings.sound_volume = *volume;
    }
    // A limit that is not a whole number of bytes per second above 0 reads as none: it must not cost the
    // player the choices kept beside it.
    if (auto limit = read_u64(f[4], "download_limit"); limit && *limit > 0) {
        settings.download_limit = *limit;
    }
    return settings;
}

}  // namespace

std::optional<Settings> settings_from_text(std::string_view text) {
    return storage_detail::record_from_text<Settings>(
        text, {"locale", "theme", "sound_enabled", "sound_volume", "download_limit"}, read_settings);
}

std::string settings_to_text(const Settings& settings) {
    const auto& volume = settings.sound_volume;
    std::string text = "{\n";
    text += "  \"locale\": " + json_text(settings.locale) + ",\n";
    text += "  \"theme\": " + json_text(settings.theme) + ",\n";
    text += "  \"sound_enabled\": ";
    text += settings.sound_enabled ? (*settings.sound_enabled ? "true" : "false") : "null";
    text += ",\n";
    text += "  \"sound_volume\": ";
    // JSON has no form for NaN or infinity, and one such number would make the strict reader
    // refuse the whole file.
    text += volume && std::isfinite(*volume) ? format_f32(*volume) : "null";
    if (settings.download_limit) {
        // The comma comes with the optional line because the volume line ends without one. A limit
        // of 500000 adds a comma, a line break and "download_limit": 500000.
        text += ",\n  \"download_limit\": " + std::to_string(*settings.download_limit);
    }
    text += "\n}";
    return text;
}

Settings load_settings(const std::filesystem::path& file) {
    return storage_detail::load_record(file, settings_from_text);
}

std::expected<void, LauncherError> save_settings(const std::filesystem::path& file,
                                                 const Settings& settings) {
    return storage_detail::save_text_file(file, settings_to_text(settings));
}

float clamp_volume(float volume) {
    // For example -0.2 gives 0 and 1.5 gives 1, while 0.5 passes through. A NaN fails both
    // comparisons and is returned as it is.
    if (volume < 0.0F) {
        return 0.0F;
    }
    if (volume > 1.0F) {
        return 1.0F;
    }
    return volume;
}

}  // namespace vaelora
