#pragma once

#include <expected>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "core/json.hpp"

namespace vaelora {

// A call refused before the command ran: a plain text naming the argument and the command.
struct ArgumentError {
    std::string text;
};
using Rejection = std::variant<LauncherError, ArgumentError>;
using CommandResult = std::expected<Json, Rejection>;

// The value a rejected call hands to the page: the error object, or the argument error's text.
[[nodiscard]] Json rejection_to_json(const Rejection& rejection);

}  // namespace vaelora
