// The streaming manifest reader on any text: it accepts or refuses, without a crash, a hang or memory
// errors, however the text is cut or nested; the quick reader either gives up or agrees with the full one,
// also when the text arrives in small pieces.
#include "catalogue/manifest_reader.hpp"
#include "fuzz_input.hpp"

namespace {

// The text in pieces of 7 bytes.
auto pieces_of(std::string_view text) {
    return [text, at = std::size_t{0}]() mutable {
        std::string_view piece = text.substr(at, 7);
        at += piece.size();
        return piece;
    };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vaelora;
    const std::string_view text = fuzz::as_text(data, size);
    const auto full = read_manifest(pieces_of(text));
    fuzz::require(parse_manifest(text) == full, "the whole text reads otherwise than its pieces");
    if (const auto plain = read_plain_manifest(pieces_of(text))) {
        fuzz::require(full.has_value() && *plain == *full, "the quick reader disagrees with the full one");
    }
    return 0;
}
