#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vaelora {

// The extension of a file being downloaded.
inline constexpr std::string_view TEMPORARY_EXTENSION = "dl.tmp";

// Where a file is written while it downloads: its local path with the last extension replaced by "dl.tmp"
// (hero.pak -> hero.dl.tmp, archive.tar.gz -> archive.tar.dl.tmp, readme -> readme.dl.tmp,
// .config -> .config.dl.tmp).
[[nodiscard]] std::filesystem::path temporary_path(const std::filesystem::path& local_path);

// One "/"-free piece of a manifest path, percent-encoded for a URL: control bytes, space, '#', '%', '+',
// '?' and every byte from 0x80 become "%XX" (upper-case hexadecimal); all else stays.
[[nodiscard]] std::string encode_path_segment(std::string_view segment);

// The address of a game file: base, "/", platform folder, "/data/", then the manifest path encoded piece by
// piece (empty and dot pieces are kept as they are).
[[nodiscard]] std::string game_file_url(std::string_view base_url, std::string_view manifest_path);

}  // namespace vaelora
