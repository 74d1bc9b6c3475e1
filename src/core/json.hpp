#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vaelora {

// Members keep the order in which they were written: records go out in declaration order.
using Json = nlohmann::ordered_json;

class LauncherError;

// The deepest nesting of arrays and objects a document may have, the top level counting as one. JSON from
// outside may nest without end and every open level costs the reader memory (three million levels cost
// hundreds of MiB), so the readers refuse a deeper document, whatever key the value sits under.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// Reads exactly one JSON value with optional white space around it. Unlike a lenient reader it rejects a
// key repeated in one object, anything after the value, a leading byte-order mark and nesting deeper than
// MAX_JSON_DEPTH. The error is the
// JSON kind, naming the problem, its line and its column.
[[nodiscard]] std::expected<Json, LauncherError> parse_strict(std::string_view text);

// The members of a record, looked up by name: either an object (keys not named are ignored) or an array
// of exactly the record's values in field order. A slot is null when the object lacks the key.
[[nodiscard]] std::expected<std::vector<const Json*>, LauncherError> record_fields(
    const Json& value, std::string_view record, std::initializer_list<std::string_view> names);

// Typed reads of one field; `field` is null when the key was absent. Errors are the JSON kind.
[[nodiscard]] std::expected<std::string, LauncherError> read_string(const Json* field, std::string_view name);
[[nodiscard]] std::expected<std::optional<std::string>, LauncherError> read_optional_string(
    const Json* field, std::string_view name);
[[nodiscard]] std::expected<std::uint64_t, LauncherError> read_u64(const Json* field, std::string_view name);
[[nodiscard]] std::expected<bool, LauncherError> read_bool(const Json* field, std::string_view name);
// Any JSON number, integer or fractional, narrowed to single precision.
[[nodiscard]] std::expected<float, LauncherError> read_f32(const Json* field, std::string_view name);

// A short description of a value's type for error texts ("a string", "null", ...).
[[nodiscard]] std::string json_type_name(const Json& value);

// Shortest decimal text that reads back to the same single-precision value, always with a fraction or an
// exponent, so 0.7f is "0.7" and 1.0f is "1.0".
[[nodiscard]] std::string format_f32(float value);

}  // namespace vaelora
