// The trimming of the published version text: the result is a piece of the input, trimming it again changes
// nothing, and it neither starts nor ends with an ASCII space, tab or line break.
#include "catalogue/remote.hpp"
#include "fuzz_input.hpp"

using vaelora::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vaelora::fuzz::as_text(data, size);
    const std::string trimmed = vaelora::trim_white_space(text);
    require(text.find(trimmed) != std::string_view::npos, "the trimmed text is not a piece of the input");
    require(vaelora::trim_white_space(trimmed) == trimmed, "trimming twice changes the text");
    if (!trimmed.empty()) {
        constexpr std::string_view ascii_space = " \t\r\n\v\f";
        require(ascii_space.find(trimmed.front()) == std::string_view::npos &&
                    ascii_space.find(trimmed.back()) == std::string_view::npos,
                "white space left at an end");
    }
    return 0;
}
