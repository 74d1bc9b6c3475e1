/*
 * Sets up windows.h and converts text between UTF-8 and UTF-16. The macros must be defined before
 * windows.h is read; NOMINMAX keeps its min and max macros from breaking std::min.
 */
#pragma once

// Windows 10 APIs (GetUserPreferredUILanguages needs at least Vista).
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

// UTF-8 <-> UTF-16 for the wide Win32 calls. Nothing when the text is not valid in its encoding.
namespace vaelora::platform::windows {

// Measures first, then converts into a string of exactly that size. Empty text returns early
// because the API gives 0 for it, the same as for an error.
inline std::optional<std::wstring> widen(std::string_view text) {
    if (text.empty()) {
        return std::wstring();
    }
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                          wide.data(), size);
    return wide;
}

// WC_ERR_INVALID_CHARS makes a lone surrogate fail; without it the character would be silently
// replaced. Lengths are passed explicitly, so embedded zeros survive.
inline std::optional<std::string> narrow(std::wstring_view wide) {
    if (wide.empty()) {
        return std::string();
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                                           static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                          text.data(), size, nullptr, nullptr);
    return text;
}

}  // namespace vaelora::platform::windows
