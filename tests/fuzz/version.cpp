// Version texts as a content server may publish them: the parser never crashes, and the comparison is a
// strict order (never both ways, never a version newer than itself). The input is two versions split at
// the first line feed.
#include "fuzz_input.hpp"
#include "updater/launcher_update.hpp"

using vaelora::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vaelora::fuzz::as_text(data, size);
    const auto split = text.find('\n');
    const auto first = text.substr(0, split);
    const auto second = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
    (void)vaelora::parse_version(text);
    require(!vaelora::is_newer_version(first, first), "a version is newer than itself");
    require(!(vaelora::is_newer_version(first, second) && vaelora::is_newer_version(second, first)),
            "two versions are each newer than the other");
    return 0;
}
