#include "app/command_result.hpp"

namespace vaelora {

Json rejection_to_json(const Rejection& rejection) {
    if (const auto* error = std::get_if<LauncherError>(&rejection)) {
        return error->to_json();
    }
    return std::get<ArgumentError>(rejection).text;
}

}  // namespace vaelora
