#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vaelora {

// Whether a manifest path component is kept in the local path: not empty, "." or "..", and holding no "\",
// ":" or NUL byte.
[[nodiscard]] bool is_usable_component(std::string_view component);

// The local path of a manifest path: the data folder followed by the path's "/"-separated components,
// leaving out every component that is empty, "." or "..", or holds "\", ":" or a NUL byte. A manifest path
// can therefore never name anything outside the data folder; one whose components are all left out names
// the folder itself. A pure path computation: no file is touched.
[[nodiscard]] std::filesystem::path data_file_path(const std::filesystem::path& data_folder,
                                                   std::string_view manifest_path);
// The kept components of a manifest path joined by "/": the local path relative to the data folder, empty
// for the folder itself.
[[nodiscard]] std::string data_relative_path(std::string_view manifest_path);
// Whether data_relative_path(manifest_path) is manifest_path itself, every component kept: nearly every path
// is, and is then used as it stands.
[[nodiscard]] bool keeps_every_component(std::string_view manifest_path);

}  // namespace vaelora
