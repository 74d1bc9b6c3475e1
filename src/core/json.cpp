/*
 * Builds JSON documents from text under stricter rules than the library's own, then reads typed
 * values out of them with errors that name the field. Parsing runs through a SAX handler that
 * attaches each value to the innermost open container and stops at the first refusal. Reading
 * takes two steps: `record_fields` turns a record into a list of slots in a fixed order, and the
 * `read_*` functions convert one slot each. The slots point into the document, so it must stay
 * alive and unchanged until they have been read. The `json_*` converters judge a value alone and
 * know no field name; the readers add it to the error.
 */
#include "core/json.hpp"
#include "core/json_position.hpp"
#include "core/json_value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_set>

#include "core/error.hpp"

namespace vaelora {

namespace {

using json_detail::ReadPosition;

// Builds the document while refusing a key that its object already holds.
class StrictHandler : public nlohmann::json_sax<Json> {
  public:
    explicit StrictHandler(const ReadPosition& position) : m_position(position) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(v); }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override {
        // Checked before the container is placed, with the enclosing ones still on the stack: at a
        // limit of 64, the 64th nested level opens with 63 on the stack and the 65th is refused.
        // Plain values are not counted.
        if (m_stack.size() == MAX_JSON_DEPTH) {
            return fail(json_detail::too_deep_text());
        }
        // Placing comes first because it uses `m_key`, the key this object sits under; the
        // object's own keys overwrite that member afterwards.
        m_stack.push_back(place(Json::object()));
        m_keys.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        // The innermost set belongs to the object being read, since arrays add none and each
        // object drops its own at its end. The same key may therefore appear in a parent and its
        // child, or in two elements of an array.
        if (!m_keys.back().insert(k).second) {
            return fail("duplicate field `" + k + "`");
        }
        m_key = k;
        return true;
    }
    bool end_object() override {
        m_stack.pop_back();
        m_keys.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (m_stack.size() == MAX_JSON_DEPTH) {
            return fail(json_detail::too_deep_text());
        }
        m_stack.push_back(place(Json::array()));
        return true;
    }
    bool end_array() override {
        m_stack.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        m_error = json_detail::reader_error_text(ex);
        return false;
    }

    Json take() { return std::move(m_root); }
    [[nodiscard]] const std::string& error() const { return m_error; }

  private:
    // Returns true for every value, which tells the reader to go on; only `fail` and `parse_error`
    // return false and stop it.
    template <class T>
    bool put(T&& v) {
        place(Json(std::forward<T>(v)));
        return true;
    }
    // Attaches a value to the innermost open container, or makes it the root when none is open,
    // and returns its address in the tree. Adding to a container may move its earlier children,
    // but by then they are closed and no longer on the stack, so the pointers held there stay
    // valid.
    Json* place(Json v) {
        if (m_stack.empty()) {
            m_root = std::move(v);
            return &m_root;
        }
        Json& parent = *m_stack.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        Json& slot = parent[m_key];
        slot = std::move(v);
        return &slot;
    }
    // The position is asked for at the moment of refusal, so this must be called from within the
    // callback that found the problem.
    bool fail(std::string what) {
        m_error = what + " at " + m_position.text();
        return false;
    }

    const ReadPosition& m_position;
    Json m_root;
    // The open arrays and objects, outermost first. The first points at `m_root` itself, so the
    // handler must stay where it is while reading.
    std::vector<Json*> m_stack;
    std::vector<std::unordered_set<std::string>> m_keys;
    std::string m_key;
    std::string m_error;
};

}  // namespace

std::expected<Json, LauncherError> parse_strict(std::string_view text) {
    return json_detail::read_tracked<StrictHandler>(text);
}

std::string json_type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "an integer";
        case Json::value_t::number_float:
            return "a floating-point number";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::object:
            return "an object";
        default:
            return "an unsupported value";
    }
}

// For the names path, size and sha256, the object {"size": 5} gives null, a pointer to 5, null. A
// missing key is no error here; the reader of that slot decides. An array has no names to match,
// so its length must be exact.
std::expected<std::vector<const Json*>, LauncherError> record_fields(
    const Json& value, std::string_view record, std::initializer_list<std::string_view> names) {
    std::vector<const Json*> fields;
    fields.reserve(names.size());
    if (value.is_object()) {
        for (auto name : names) {
            auto it = value.find(name);
            fields.push_back(it == value.end() ? nullptr : &*it);
        }
        return fields;
    }
    if (value.is_array()) {
        if (value.size() != names.size()) {
            return std::unexpected(LauncherError::json("invalid length " + std::to_string(value.size()) +
                                                       ", expected " + std::string(record) + " with " +
                                                       std::to_string(names.size()) + " elements"));
        }
        for (const auto& element : value) {
            fields.push_back(&element);
        }
        return fields;
    }
    return std::unexpected(
        LauncherError::json("invalid type: " + json_type_name(value) + ", expected " + std::string(record)));
}

namespace {

LauncherError missing(std::string_view name) {
    return LauncherError::json("missing field `" + std::string(name) + "`");
}

LauncherError wrong_type(std::string_view name, const TypeMismatch& problem) {
    return LauncherError::json("invalid type for `" + std::string(name) + "`: " + problem.found +
                               ", expected " + problem.expected);
}

// A field's value through one of the value readers, a missing field or a mismatch named after the field.
template <class T>
std::expected<T, LauncherError> read_field(const Json* field, std::string_view name,
                                           std::expected<T, TypeMismatch> (*convert)(const Json&)) {
    // Only an absent key counts as missing. A key written with null reaches the converter and is
    // reported as a wrong type, found "null".
    if (field == nullptr) {
        return std::unexpected(missing(name));
    }
    auto value = convert(*field);
    if (!value) {
        return std::unexpected(wrong_type(name, value.error()));
    }
    return std::move(*value);
}

}  // namespace

std::expected<bool, TypeMismatch> json_bool(const Json& value) {
    if (!value.is_boolean()) {
        return std::unexpected(TypeMismatch{json_type_name(value), "a boolean"});
    }
    return value.get<bool>();
}

std::expected<std::string, TypeMismatch> json_string(const Json& value) {
    if (!value.is_string()) {
        return std::unexpected(TypeMismatch{json_type_name(value), "a string"});
    }
    return value.get<std::string>();
}

std::expected<float, TypeMismatch> json_f32(const Json& value) {
    if (!value.is_number()) {
        return std::unexpected(TypeMismatch{json_type_name(value), "f32"});
    }
    // A number beyond single precision's range is taken as the largest of its sign. Narrowing it would be
    // undefined, and the infinity it gives in practice is written back as null: a volume of 1e300 would play
    // at full volume until any setting is saved, then at the default.
    constexpr double largest = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(value.get<double>(), -largest, largest));
}

std::expected<std::string, LauncherError> read_string(const Json* field, std::string_view name) {
    return read_field(field, name, json_string);
}

std::expected<std::optional<std::string>, LauncherError> read_optional_string(const Json* field,
                                                                              std::string_view name) {
    // Absent and null both succeed with an empty optional, while "" is kept as a present, empty
    // string.
    if (field == nullptr || field->is_null()) {
        return std::optional<std::string>{};
    }
    auto text = json_string(*field);
    if (!text) {
        // The expected type is reworded because `json_string` knows nothing of null being accepted
        // here.
        return std::unexpected(wrong_type(name, TypeMismatch{text.error().found, "a string or null"}));
    }
    return std::optional<std::string>{std::move(*text)};
}

std::expected<std::uint64_t, LauncherError> read_u64(const Json* field, std::string_view name) {
    if (field == nullptr) {
        return std::unexpected(missing(name));
    }
    // Must be asked before `is_number_integer`, which is true for unsigned numbers as well. The
    // parser stores 5 as unsigned and -1 as signed, so -1 gets the error that quotes the number.
    // 5.0, or an integer too large for 64 bits, is stored as floating point and falls through to
    // the type error.
    if (field->is_number_unsigned()) {
        return field->get<std::uint64_t>();
    }
    if (field->is_number_integer()) {
        return std::unexpected(LauncherError::json("invalid value for `" + std::string(name) + "`: integer " +
                                                   field->dump() + ", expected u64"));
    }
    return std::unexpected(wrong_type(name, TypeMismatch{json_type_name(*field), "u64"}));
}

std::expected<bool, LauncherError> read_bool(const Json* field, std::string_view name) {
    return read_field(field, name, json_bool);
}

std::expected<float, LauncherError> read_f32(const Json* field, std::string_view name) {
    return read_field(field, name, json_f32);
}

std::string format_f32(float value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, ec == std::errc{} ? end : buffer);
    // `to_chars` picks the shorter of plain and exponent notation: 1 comes out as "1" and gains
    // ".0", while 100000 comes out as "1e+05" and stays as it is. Infinity and NaN are text
    // without a point, so the finite test keeps them from becoming "inf.0".
    if (std::isfinite(value) && text.find_first_of(".eE") == std::string::npos) {
        text += ".0";
    }
    return text;
}

}  // namespace vaelora
