#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_result.hpp"
#include "core/json.hpp"
#include "core/json_value.hpp"

namespace vaelora {

// A command's arguments, taken by key with the declared type. Keys not asked for are ignored.
class Args {
  public:
    Args(std::string_view command, const Json& object) : m_command(command), m_object(object) {}

    [[nodiscard]] std::expected<bool, ArgumentError> boolean(std::string_view key) const;
    // Missing or null mean "not given".
    [[nodiscard]] std::expected<std::optional<bool>, ArgumentError> optional_boolean(
        std::string_view key) const;
    [[nodiscard]] std::expected<std::string, ArgumentError> string(std::string_view key) const;
    // Any JSON number, narrowed to single precision.
    [[nodiscard]] std::expected<float, ArgumentError> f32(std::string_view key) const;
    // The raw value of a required key, for records the command reads itself.
    [[nodiscard]] std::expected<std::reference_wrapper<const Json>, ArgumentError> value(
        std::string_view key) const;
    // The error for `key` with a reason, in the form the page receives.
    [[nodiscard]] ArgumentError invalid(std::string_view key, std::string_view reason) const;

  private:
    // The value of a required key converted by one of the core readers.
    template <class T>
    [[nodiscard]] std::expected<T, ArgumentError> required(
        std::string_view key, std::expected<T, TypeMismatch> (*convert)(const Json&)) const;
    [[nodiscard]] ArgumentError mismatch(std::string_view key, const TypeMismatch& problem) const;
    [[nodiscard]] const Json* find(std::string_view key) const;

    std::string m_command;
    const Json& m_object;
};

}  // namespace vaelora
