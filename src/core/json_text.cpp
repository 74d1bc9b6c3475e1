#include "core/json_text.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "core/utf8.hpp"

namespace vaelora {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// The escape of an ASCII byte, or nothing when it stands as it is.
std::string_view short_escape(unsigned char c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\b':
            return "\\b";
        case '\f':
            return "\\f";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return {};
    }
}

void append_u_escape(std::string& out, unsigned unit) {
    out += "\\u";
    out += HEX[(unit >> 12) & 0xF];
    out += HEX[(unit >> 8) & 0xF];
    out += HEX[(unit >> 4) & 0xF];
    out += HEX[unit & 0xF];
}

// Bytes written as they are inside a JSON string: everything but control characters, '"' and '\\'.
constexpr auto PLAIN = [] {
    std::array<bool, 256> plain{};
    for (std::size_t c = 0x20; c < 256; ++c) {
        plain[c] = c != '"' && c != '\\';
    }
    return plain;
}();

// Text from outside is valid UTF-8 almost always; the rare other one goes through the tree's own writer,
// whose replacement of invalid bytes is then exactly the tree's.
bool needs_tree(std::string_view value) {
    for (char c : value) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return !is_valid_utf8(value);
        }
    }
    return false;
}

// Where the first byte that needs an escape lies, or the end.
std::size_t first_escape(std::string_view value, std::size_t from) {
    while (from < value.size() && PLAIN[static_cast<unsigned char>(value[from])]) {
        ++from;
    }
    return from;
}

// Whether `value` is written as it stands between quotes: ASCII without control characters, '"' or '\\'.
// Nearly every path is; looked at eight bytes at a time.
bool stands_as_it_is(std::string_view value) {
    constexpr std::uint64_t ONES = 0x0101'0101'0101'0101U;
    constexpr std::uint64_t HIGH = 0x8080'8080'8080'8080U;
    const auto any_zero = [](std::uint64_t v) { return (v - ONES) & ~v & HIGH; };
    std::size_t at = 0;
    for (; at + 8 <= value.size(); at += 8) {
        std::uint64_t group = 0;
        std::memcpy(&group, value.data() + at, 8);
        if ((any_zero(group ^ (ONES * '"')) | any_zero(group ^ (ONES * '\\')) |
             ((group - ONES * 0x20) & ~group & HIGH) | (group & HIGH)) != 0) {
            return false;
        }
    }
    for (; at < value.size(); ++at) {
        const auto c = static_cast<unsigned char>(value[at]);
        if (c >= 0x80 || !PLAIN[c]) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string JsonText::text() const {
    std::string out;
    out.reserve(length);
    write(out);
    return out;
}

std::size_t json_string_length(std::string_view value) {
    if (stands_as_it_is(value)) {
        return 2 + value.size();
    }
    if (needs_tree(value)) {
        return dump_json(Json(std::string(value)), false).size();
    }
    std::size_t length = 2 + value.size();
    for (std::size_t at = first_escape(value, 0); at < value.size(); at = first_escape(value, at + 1)) {
        const auto c = static_cast<unsigned char>(value[at]);
        length += short_escape(c).empty() ? 5 : 1;
    }
    return length;
}

void append_json_string(std::string& out, std::string_view value) {
    if (stands_as_it_is(value)) {
        out += '"';
        out += value;
        out += '"';
        return;
    }
    if (needs_tree(value)) {
        out += dump_json(Json(std::string(value)), false);
        return;
    }
    out += '"';
    std::size_t plain = 0;  // start of the run of bytes copied as they are
    for (std::size_t at = first_escape(value, 0); at < value.size(); at = first_escape(value, at + 1)) {
        out.append(value.substr(plain, at - plain));
        plain = at + 1;
        const auto c = static_cast<unsigned char>(value[at]);
        if (auto escape = short_escape(c); !escape.empty()) {
            out += escape;
        } else {
            append_u_escape(out, c);
        }
    }
    out.append(value.substr(plain));
    out += '"';
}

std::string escape_non_ascii(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    std::size_t plain = 0;
    for (std::size_t i = 0; i < json.size();) {
        const auto c = static_cast<unsigned char>(json[i]);
        if (c < 0x7F) {
            ++i;
            continue;
        }
        out.append(json.substr(plain, i - plain));
        const Utf8Sequence sequence = decode_utf8(json.substr(i));
        const char32_t code_point = c == 0x7F ? 0x7F : sequence.code_point;
        if (code_point <= 0xFFFF) {
            append_u_escape(out, static_cast<unsigned>(code_point));
        } else {
            const char32_t above = code_point - 0x10000;
            append_u_escape(out, static_cast<unsigned>(0xD800 + (above >> 10)));
            append_u_escape(out, static_cast<unsigned>(0xDC00 + (above & 0x3FF)));
        }
        i += c == 0x7F ? 1 : sequence.length;
        plain = i;
    }
    out.append(json.substr(plain));
    return out;
}

std::string dump_json(const Json& value, bool ascii) {
    return value.dump(-1, ' ', ascii, Json::error_handler_t::replace);
}

}  // namespace vaelora
