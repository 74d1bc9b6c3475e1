#pragma once

#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>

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

// The value of one hexadecimal digit of either case, or -1 for any other character.
[[nodiscard]] constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A path as UTF-8 text for messages. Unlike path::string(), it never throws on characters that the
// system's narrow code page lacks.
[[nodiscard]] inline std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A path from UTF-8 text. Unlike path(std::string), it never reads the text in the system's narrow code
// page (Windows), so names outside that page stay intact.
[[nodiscard]] inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace vaelora
