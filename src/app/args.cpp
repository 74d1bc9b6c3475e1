/*
 * Takes a command's arguments out of one JSON object and turns a failure into an error text that
 * names the key and the command. The typed readers share one path: find looks the key up, required
 * reports a missing one, and a core reader converts the value or says what it found instead. The
 * object is held by reference, so it must outlive this reader and the references that value
 * returns.
 */
#include "app/args.hpp"

namespace vaelora {

const Json* Args::find(std::string_view key) const {
    // Arguments that are not an object hold no keys: a required key is then reported missing, and
    // an optional one counts as not given.
    if (!m_object.is_object()) {
        return nullptr;
    }
    auto it = m_object.find(key);
    return it == m_object.end() ? nullptr : &*it;
}

ArgumentError Args::invalid(std::string_view key, std::string_view reason) const {
    return ArgumentError{"invalid args `" + std::string(key) + "` for command `" + m_command +
                         "`: " + std::string(reason)};
}

ArgumentError Args::mismatch(std::string_view key, const TypeMismatch& problem) const {
    return invalid(key, "invalid type: " + problem.found + ", expected " + problem.expected);
}

template <class T>
std::expected<T, ArgumentError> Args::required(std::string_view key,
                                               std::expected<T, TypeMismatch> (*convert)(const Json&)) const {
    const Json* v = find(key);
    if (v == nullptr) {
        return std::unexpected(invalid(key, "missing required key " + std::string(key)));
    }
    auto value = convert(*v);
    if (!value) {
        return std::unexpected(mismatch(key, value.error()));
    }
    return std::move(*value);
}

std::expected<bool, ArgumentError> Args::boolean(std::string_view key) const {
    return required(key, json_bool);
}

std::expected<std::optional<bool>, ArgumentError> Args::optional_boolean(std::string_view key) const {
    const Json* v = find(key);
    // Null counts as absent here, whereas required passes a null on to its reader.
    if (v == nullptr || v->is_null()) {
        return std::optional<bool>{};
    }
    auto value = json_bool(*v);
    if (!value) {
        return std::unexpected(mismatch(key, value.error()));
    }
    return std::optional<bool>{*value};
}

std::expected<std::string, ArgumentError> Args::string(std::string_view key) const {
    return required(key, json_string);
}

std::expected<float, ArgumentError> Args::f32(std::string_view key) const {
    return required(key, json_f32);
}

std::expected<std::reference_wrapper<const Json>, ArgumentError> Args::value(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) {
        return std::unexpected(invalid(key, "missing required key " + std::string(key)));
    }
    // A key present with null is returned like other values, so the caller can tell null from a
    // missing key.
    return std::cref(*v);
}

}  // namespace vaelora
