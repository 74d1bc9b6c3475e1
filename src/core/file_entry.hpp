#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vaelora {

// One file of a release: where it lies below the data folder ("/"-separated), its exact length and its
// SHA-256 digest in hexadecimal.
struct FileEntry {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;

    friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// Reads an entry: an object with the three keys (others ignored) or an array of the three values.
[[nodiscard]] std::expected<FileEntry, LauncherError> file_entry_from_json(const Json& value);
// {"path", "size", "sha256"} in that order.
[[nodiscard]] Json to_json(const FileEntry& entry);

}  // namespace vaelora
