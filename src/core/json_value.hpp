#pragma once

#include <expected>
#include <string>

#include "core/json.hpp"

namespace vaelora {

// Why a value does not have the type asked for, in words for error texts: the value's type as
// json_type_name gives it and the type expected ("a boolean", "f32", ...).
struct TypeMismatch {
    std::string found;
    std::string expected;
};

// One value read with an exact type: a string is no boolean, a number in quotes no number.
[[nodiscard]] std::expected<bool, TypeMismatch> json_bool(const Json& value);
[[nodiscard]] std::expected<std::string, TypeMismatch> json_string(const Json& value);
// Any JSON number, integer or fractional, narrowed to single precision; one beyond its range becomes the
// largest of its sign.
[[nodiscard]] std::expected<float, TypeMismatch> json_f32(const Json& value);

}  // namespace vaelora
