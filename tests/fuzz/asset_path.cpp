// The asset store's answer to any request address: the page's own files only, never a path outside the
// packed table, never a crash on odd percent escapes or bytes.
#include "fuzz_input.hpp"
#include "shell/asset_store.hpp"

namespace vaelora::shell {
std::span<const PackedAsset> fixture_page_assets();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vaelora::shell;
    static const AssetStore store = *AssetStore::create(fixture_page_assets());
    const auto url = vaelora::fuzz::as_text(data, size);
    (void)percent_decode(url);
    auto served = store.serve(url_path(url));
    vaelora::fuzz::require(served.has_value(), "a packed file could not be served");
    vaelora::fuzz::require(store.find(served->path) != nullptr, "served a path that is not in the table");
    return 0;
}
