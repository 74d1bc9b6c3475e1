#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.hpp"

// JSON written straight from records, for values too large to build as a tree first (the answer of a check
// over a million files): the text is exactly what a tree holding the same values dumps to.
namespace vaelora {

// A value already in JSON form, UTF-8 as a tree dumps without ASCII escaping. `write` appends exactly
// `length` bytes, so that whoever frames it can reserve its message once.
struct JsonText {
    std::size_t length = 0;
    std::function<void(std::string& out)> write;

    // The text alone (tests, small uses).
    [[nodiscard]] std::string text() const;
};

// The length of `value` written as a JSON string, and the writing itself: quotes, the escapes of the tree
// (\" \\ \b \f \n \r \t, \u00XX for other control characters), invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::size_t json_string_length(std::string_view value);
void append_json_string(std::string& out, std::string_view value);

// A JSON text in UTF-8 form turned into the form with every non-ASCII character (and DEL) escaped as
// \uXXXX, surrogate pairs above U+FFFF: what the tree dumps with ASCII escaping. Only strings hold such
// characters, so the text is converted without being parsed.
[[nodiscard]] std::string escape_non_ascii(std::string_view json);

// A tree dumped in the UTF-8 or the ASCII-escaped form (invalid UTF-8 replaced).
[[nodiscard]] std::string dump_json(const Json& value, bool ascii);

}  // namespace vaelora
