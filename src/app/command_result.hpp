#pragma once

#include <expected>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_text.hpp"

namespace vaelora {

// A call refused before the command ran: a plain text naming the argument and the command.
struct ArgumentError {
    std::string text;
};
using Rejection = std::variant<LauncherError, ArgumentError>;
// A command's value: a tree, or JSON text written straight from records (an answer too large for a tree).
using CommandValue = std::variant<Json, JsonText>;
using CommandResult = std::expected<CommandValue, Rejection>;

// The value a rejected call hands to the page: the error object, or the argument error's text.
[[nodiscard]] Json rejection_to_json(const Rejection& rejection);
// The value as a tree (a text value is read back; for tests and small values).
[[nodiscard]] Json value_to_json(const CommandValue& value);

}  // namespace vaelora
