/*
 * Turns either side of a command's outcome into a JSON tree; an argument error becomes a bare
 * string, a launcher error its own JSON form.
 */
#include "app/command_result.hpp"

namespace vaelora {

Json rejection_to_json(const Rejection& rejection) {
    if (const auto* error = std::get_if<LauncherError>(&rejection)) {
        return error->to_json();
    }
    return std::get<ArgumentError>(rejection).text;
}

Json value_to_json(const CommandValue& value) {
    if (const auto* tree = std::get_if<Json>(&value)) {
        return *tree;
    }
    return Json::parse(std::get<JsonText>(value).text());
}

}  // namespace vaelora
