// The streaming manifest reader on any text: it accepts or refuses, without a crash, a hang or memory
// errors, however the text is cut or nested.
#include "catalogue/remote.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)vaelora::parse_manifest(vaelora::fuzz::as_text(data, size));
    return 0;
}
