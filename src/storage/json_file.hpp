#pragma once

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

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

// Pretty-printed as the files are written: two-space indent, ": " after keys, no final line break, text that
// is not valid UTF-8 replaced rather than refused.
[[nodiscard]] std::string json_file_text(const Json& document);

// The record in a file's text, read strictly: one JSON object (a repeated key or anything after it refuses
// the whole text) whose members named `keys` `read` turns into the record; keys not named are skipped.
// Nothing when any step fails.
template <class Record, class Read>
[[nodiscard]] std::optional<Record> record_from_text(std::string_view text,
                                                     std::initializer_list<std::string_view> keys,
                                                     Read read) {
    auto value = parse_strict(text);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    auto fields = record_fields(*value, "a record", keys);
    if (!fields) {
        return std::nullopt;
    }
    std::expected<Record, LauncherError> record = read(*fields);
    if (!record) {
        return std::nullopt;
    }
    return std::move(*record);
}

// A file's record, never failing: the default record when the file is missing, unreadable or refused.
template <class Record>
[[nodiscard]] Record load_record(const std::filesystem::path& file,
                                 std::optional<Record> (*from_text)(std::string_view)) {
    auto text = read_text_file(file);
    if (!text) {
        return Record{};
    }
    return from_text(*text).value_or(Record{});
}

}  // namespace vaelora::storage_detail
