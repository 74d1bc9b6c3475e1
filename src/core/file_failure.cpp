/*
 * Turns the errno of a failed file operation into an error naming the operation and the path.
 */
#include "core/file_failure.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include "core/text.hpp"

namespace vaelora {

LauncherError file_failure(std::string_view what, const std::filesystem::path& path) {
    // Copied first, because building the text below may overwrite errno.
    const int code = errno != 0 ? errno : EIO;
    return LauncherError::from_io(std::error_code(code, std::generic_category()),
                                  std::string(what) + " " + path_text(path));
}

}  // namespace vaelora
