/*
 * Registers the commands that read and change the player's stored settings, and the one that
 * resets local state. Locale and theme share a getter and a setter built around a pointer to the
 * member concerned, while sound and the download limit have handlers of their own for defaults,
 * clamping and stricter checks. Reads load the settings from the store, and changes go through it
 * once their arguments have been checked. A choice never made reads as null, except for sound,
 * where defaults stand in.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "app/commands.hpp"
#include "core/json.hpp"
#include "storage/local_state.hpp"
#include "storage/settings.hpp"

namespace vaelora {

namespace {

Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// The page receives the volume as the single-precision value reads (0.7, not 0.699999988079071). The
// text is read back with from_chars: the window toolkit may set a locale whose decimal mark is a comma.
Json volume_json(float volume) {
    // JSON has no form for infinity or NaN, so such a volume is sent as null.
    if (!std::isfinite(volume)) {
        return nullptr;
    }
    const std::string text = format_f32(volume);
    // Starts as the widened value, which from_chars leaves alone if it cannot read the text, so a
    // number is sent either way.
    double shortest = volume;
    std::from_chars(text.data(), text.data() + text.size(), shortest);
    return shortest;
}

// Turns the outcome of a store update into a command's answer: null on success, otherwise the
// store's error.
CommandResult saved(const std::expected<void, LauncherError>& result) {
    if (!result) {
        return std::unexpected(result.error());
    }
    return Json(nullptr);
}

// The page's reading of one text choice: the text, or null when nothing was chosen.
Command text_getter(std::string name, std::optional<std::string> Settings::*member) {
    // The member pointer is captured by value, so the same lambda body serves each text setting.
    return {std::move(name), Runs::async, [member](CommandContext& ctx, const Args&) -> CommandResult {
                return optional_text(ctx.state.settings->load().*member);
            }};
}

// Stores the text argument `key` as one choice, leaving the others as they are.
Command text_setter(std::string name, std::string key, std::optional<std::string> Settings::*member) {
    return {std::move(name), Runs::async,
            [key = std::move(key), member](CommandContext& ctx, const Args& args) -> CommandResult {
                auto text = args.string(key);
                if (!text) {
                    return std::unexpected(text.error());
                }
                // The edit refers to locals of this call, so update has to be done with it by the
                // time it returns.
                return saved(ctx.state.settings->update([&](Settings& s) { s.*member = std::move(*text); }));
            }};
}

Json optional_number(const std::optional<std::uint64_t>& number) {
    return number ? Json(*number) : Json(nullptr);
}

// The `limit` argument: bytes per second above 0, or null for no limit.
std::expected<std::optional<std::uint64_t>, ArgumentError> limit_argument(const Args& args) {
    // Read raw, because null and a missing key differ here: null lifts the limit, while a missing
    // key is an error.
    auto value = args.value("limit");
    if (!value) {
        return std::unexpected(value.error());
    }
    const Json& limit = value->get();
    constexpr std::string_view EXPECTED = ", expected a positive integer or null";
    if (limit.is_null()) {
        return std::optional<std::uint64_t>{};
    }
    // A positive whole number however the JSON value holds it (parsed text: unsigned; built values: signed).
    if (limit.is_number_unsigned() && limit.get<std::uint64_t>() > 0) {
        return std::optional<std::uint64_t>{limit.get<std::uint64_t>()};
    }
    // is_number_integer is true for unsigned values too, so the second test keeps this branch to
    // signed ones. The value is above 0, so the cast cannot change it.
    if (limit.is_number_integer() && !limit.is_number_unsigned() && limit.get<std::int64_t>() > 0) {
        return std::optional<std::uint64_t>{static_cast<std::uint64_t>(limit.get<std::int64_t>())};
    }
    // Whole numbers that get this far are 0 or less: 0 and -5 are reported as invalid values,
    // while 1.5 and "5" fall through to the type error.
    if (limit.is_number_integer()) {
        return std::unexpected(
            args.invalid("limit", "invalid value: integer " + limit.dump() + std::string(EXPECTED)));
    }
    return std::unexpected(
        args.invalid("limit", "invalid type: " + json_type_name(limit) + std::string(EXPECTED)));
}

// Stores the limit, which a running job then follows at once.
CommandResult set_download_limit(CommandContext& ctx, const Args& args) {
    auto limit = limit_argument(args);
    if (!limit) {
        return std::unexpected(limit.error());
    }
    // Uses the store's own call for the limit rather than the general update of the other setters,
    // because a running job has to follow the change.
    if (auto stored = ctx.state.settings->set_download_limit(*limit); !stored) {
        return std::unexpected(stored.error());
    }
    // Answers with the limit just stored, in the same form that get_download_limit gives.
    return optional_number(*limit);
}

}  // namespace

void register_settings_commands(CommandTable& table) {
    table.add(text_getter("get_locale", &Settings::locale));
    table.add(text_setter("set_locale", "locale", &Settings::locale));
    table.add(text_getter("get_theme", &Settings::theme));
    table.add(text_setter("set_theme", "theme", &Settings::theme));
    table.add({"get_sound", Runs::async, [](CommandContext& ctx, const Args&) -> CommandResult {
                   // Loaded once for both fields, so the switch and the volume come from the same
                   // state of the settings.
                   const Settings settings = ctx.state.settings->load();
                   Json sound = Json::object();
                   sound["enabled"] = settings.sound_enabled.value_or(DEFAULT_SOUND_ENABLED);
                   // Clamped on reading as well as in set_sound, so a stored value that did not
                   // come through that command is also brought into range.
                   sound["volume"] =
                       volume_json(clamp_volume(settings.sound_volume.value_or(DEFAULT_SOUND_VOLUME)));
                   return sound;
               }});
    table.add({"set_sound", Runs::async, [](CommandContext& ctx, const Args& args) -> CommandResult {
                   auto enabled = args.boolean("enabled");
                   if (!enabled) {
                       return std::unexpected(enabled.error());
                   }
                   auto volume = args.f32("volume");
                   if (!volume) {
                       return std::unexpected(volume.error());
                   }
                   // Both arguments have been checked by now and go in with one update, so a bad
                   // volume cannot leave just the switch changed.
                   return saved(ctx.state.settings->update([&](Settings& s) {
                       s.sound_enabled = *enabled;
                       s.sound_volume = clamp_volume(*volume);
                   }));
               }});
    table.add({"get_download_limit", Runs::async, [](CommandContext& ctx, const Args&) -> CommandResult {
                   // Null means no limit, as it does in the argument of set_download_limit.
                   return optional_number(ctx.state.settings->load().download_limit);
               }});
    table.add({"set_download_limit", Runs::async, set_download_limit});
    table.add({"reset_local_state", Runs::async, [](CommandContext& ctx, const Args&) -> CommandResult {
                   reset_local_state(ctx.config.folders);
                   return Json(nullptr);
               }});
}

}  // namespace vaelora
