#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

// Shared by the two small JSON files of the storage folder.
namespace vaelora::storage_detail {

// The whole file as text; nothing when it cannot be read for any reason.
[[nodiscard]] std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Creates the file's folders and replaces the file with `text` atomically. IO errors carry the system's
// message.
[[nodiscard]] std::expected<void, LauncherError> save_text_file(const std::filesystem::path& path,
                                                                std::string_view text);

// A JSON string literal for `text`, or null.
[[nodiscard]] std::string json_text(const std::optional<std::string>& text);
[[nodiscard]] std::string json_text(const std::string& text);

}  // namespace vaelora::storage_detail
