#pragma once

#include <concepts>
#include <filesystem>
#include <string>

namespace vaelora {

// Lower-cases A to Z only: the rules it serves (schemes, extensions, digests, path keys) are ASCII, and the
// result must not depend on the locale. Works on the wide characters of native paths too.
template <std::integral Char>
[[nodiscard]] constexpr Char ascii_lower(Char c) {
    return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

[[nodiscard]] inline std::string ascii_lower(std::string text) {
    for (char& c : text) {
        c = ascii_lower(c);
    }
    return text;
}

// A path as UTF-8 text for messages. Unlike path::string(), it never throws on characters that the
// system's narrow code page lacks.
[[nodiscard]] inline std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace vaelora
