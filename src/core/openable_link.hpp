#pragma once

#include <string_view>

namespace vaelora {

// Whether the launcher hands `url` to the system's opener: web pages, mail and phone only. Anything else
// (file:, custom handlers, script URLs) could start local programs. The scheme is compared without regard
// to letter case.
[[nodiscard]] bool is_openable_link(std::string_view url);

}  // namespace vaelora
