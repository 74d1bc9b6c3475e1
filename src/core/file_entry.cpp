/*
 * Converts a file entry from and to JSON; reading stops at the first field that is missing or of
 * the wrong type and returns that field's error.
 */
#include "core/file_entry.hpp"

namespace vaelora {

std::expected<FileEntry, LauncherError> file_entry_from_json(const Json& value) {
    auto fields = record_fields(value, "struct FileEntry", {"path", "size", "sha256"});
    if (!fields) {
        return std::unexpected(fields.error());
    }
    // The indexes follow the order of the names given to record_fields; a key the object lacks
    // arrives as a null pointer, which read_string reports as missing.
    auto path = read_string((*fields)[0], "path");
    if (!path) {
        return std::unexpected(path.error());
    }
    auto size = read_u64((*fields)[1], "size");
    if (!size) {
        return std::unexpected(size.error());
    }
    auto sha256 = read_string((*fields)[2], "sha256");
    if (!sha256) {
        return std::unexpected(sha256.error());
    }
    return FileEntry{std::move(*path), *size, std::move(*sha256)};
}

Json to_json(const FileEntry& entry) {
    Json out = Json::object();
    out["path"] = entry.path;
    out["size"] = entry.size;
    out["sha256"] = entry.sha256;
    return out;
}

}  // namespace vaelora
