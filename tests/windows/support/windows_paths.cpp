/*
 * Converts between paths and UTF-8 text by way of char8_t strings, which keeps the result
 * independent of the ANSI code page.
 */
#include "windows_paths.hpp"

#include <algorithm>

namespace vaelora::test {

std::filesystem::path from_unix(const std::string& unix_path) {
    std::string text = "Z:" + unix_path;
    // "/tmp/a" becomes "Z:\tmp\a".
    std::replace(text.begin(), text.end(), '/', '\\');
    return utf8_path(text);
}

std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace vaelora::test
