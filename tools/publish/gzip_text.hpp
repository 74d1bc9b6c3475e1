#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vaelora::publish {

// `text` in the gzip format (best compression), for servers that send a document's compressed copy.
[[nodiscard]] std::expected<std::string, LauncherError> gzip_text(std::string_view text);

}  // namespace vaelora::publish
