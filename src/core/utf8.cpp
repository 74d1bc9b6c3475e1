#include "core/utf8.hpp"

namespace vaelora {

// The standard library has neither a locale-independent UTF-8 check nor decoding with replacement.
Utf8Sequence decode_utf8(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t length = 0;
    char32_t code = 0;
    // The range of the second byte; the later ones are always 0x80..0xBF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1FU;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0FU;
        if (lead == 0xE0) {
            low = 0xA0;  // no overlong forms
        } else if (lead == 0xED) {
            high = 0x9F;  // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07U;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        return {};
    }
    std::size_t read = 1;
    while (read < length && read < text.size()) {
        const auto c = static_cast<unsigned char>(text[read]);
        if (c < (read == 1 ? low : 0x80) || c > (read == 1 ? high : 0xBF)) {
            break;
        }
        code = (code << 6) | (c & 0x3FU);
        ++read;
    }
    if (read < length) {
        return {REPLACEMENT_CHARACTER, read, false};
    }
    return {code, length, true};
}

bool is_valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const Utf8Sequence sequence = decode_utf8(text);
        if (!sequence.valid) {
            return false;
        }
        text.remove_prefix(sequence.length);
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    // Valid stretches are copied whole: the texts are nearly always valid, and often large.
    std::string out;
    out.reserve(bytes.size());
    std::size_t valid_from = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const Utf8Sequence sequence = decode_utf8(bytes.substr(i));
        if (!sequence.valid) {
            out.append(bytes.substr(valid_from, i - valid_from));
            out += REPLACEMENT;
            valid_from = i + sequence.length;
        }
        i += sequence.length;
    }
    out.append(bytes.substr(valid_from));
    return out;
}

}  // namespace vaelora
