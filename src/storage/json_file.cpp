/*
 * Reads and writes small text files whole, and renders JSON text for them. A failed read gives
 * nothing, with no reason kept, while a failed save returns its error to the caller.
 */
#include "storage/json_file.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "core/json.hpp"
#include "platform/files.hpp"
#include "storage/atomic_file.hpp"

namespace vaelora::storage_detail {

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return std::nullopt;
    }
    return text;
}

std::expected<void, LauncherError> save_text_file(const std::filesystem::path& path, std::string_view text) {
    // A bare file name has no parent, so there is no folder to create and the file lands in the
    // current one.
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            return std::unexpected(
                LauncherError::from_io(ec, "cannot create " + path_text(path.parent_path())));
        }
    }
    return write_file_atomically(path, text);
}

std::string json_text(const std::string& text) {
    // Without the replace handler, dump would throw on invalid UTF-8. The -1 keeps the literal
    // free of added line breaks, so it can be placed after a key.
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_text(const std::optional<std::string>& text) {
    return text ? json_text(*text) : "null";
}

std::string json_file_text(const Json& document) {
    return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vaelora::storage_detail
