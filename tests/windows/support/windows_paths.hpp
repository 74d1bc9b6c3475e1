#pragma once

#include <filesystem>
#include <string>

namespace vaelora::test {

// A Unix path (as CTest hands it over) as the Windows path wine maps it to, on drive Z:.
[[nodiscard]] std::filesystem::path from_unix(const std::string& unix_path);

// The text of a Windows path as UTF-8, for JSON and the host's environment.
[[nodiscard]] std::string utf8(const std::filesystem::path& path);
// A path from UTF-8 text, never through the narrow code page.
[[nodiscard]] std::filesystem::path utf8_path(const std::string& text);

}  // namespace vaelora::test
