// The reader of key rotation files (keys.sig and the launcher's kept copy), followed from the seeds' key:
// whatever the input, the result is refused or a small set of distinct keys, none of them revoked, and the
// file written back reads as the same chain.
#include <algorithm>

#include "core/key_rotation.hpp"
#include "fuzz_input.hpp"

using vaelora::fuzz::require;

namespace {

// The built-in keys the seeds in corpus/key_rotation start from: the test primary and backup.
const std::vector<std::string> BUILT_IN = {"Fshw2Z0N/H1qUYmD/sHX7URj32H7PY3WCxi3Bu2v6FQ=",
                                           "klrhmiK+Qu7j6Uus2s9kU9oWtSjjofMB4x0ww0KFXdg="};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto chain = vaelora::read_rotation_chain(vaelora::fuzz::as_text(data, size));
    if (!chain) {
        require(chain.error().kind() == vaelora::ErrorKind::json,
                "a malformed file that is not a JSON error");
        return 0;
    }
    require(chain->links.size() <= vaelora::MAX_ROTATIONS, "more links than the bound");
    auto again = vaelora::read_rotation_chain(vaelora::rotation_chain_text(*chain));
    require(again && vaelora::continues(*again, *chain) && vaelora::continues(*chain, *again),
            "the chain written back reads differently");
    auto trusted = vaelora::follow_rotations(*chain, BUILT_IN);
    if (!trusted) {
        return 0;
    }
    require(!trusted->keys.empty() &&
                trusted->keys.size() <= std::max(BUILT_IN.size(), vaelora::MAX_ROTATION_KEYS),
            "a key set out of bounds");
    for (const std::string& key : trusted->keys) {
        require(std::ranges::count(trusted->keys, key) == 1, "a key trusted twice");
        require(std::ranges::find(trusted->revoked, key) == trusted->revoked.end(), "a trusted key revoked");
    }
    return 0;
}
