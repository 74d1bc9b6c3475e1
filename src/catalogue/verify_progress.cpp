#include "catalogue/verify_progress.hpp"

#include <charconv>
#include <iterator>

namespace vaelora {

std::string verify_progress_json(std::size_t done, std::size_t total) {
    // One per file checked, a million for a large release: one allocation each.
    std::string text;
    text.reserve(64);
    char digits[20];
    text += "{\"done\":";
    text.append(std::begin(digits), std::to_chars(std::begin(digits), std::end(digits), done).ptr);
    text += ",\"total\":";
    text.append(std::begin(digits), std::to_chars(std::begin(digits), std::end(digits), total).ptr);
    text += '}';
    return text;
}

}  // namespace vaelora
