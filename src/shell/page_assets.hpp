#pragma once

#include <span>

#include "shell/asset_store.hpp"

namespace vaelora::shell {

// The launcher's page, packed from its build output when the executable was built.
[[nodiscard]] std::span<const PackedAsset> page_assets();

}  // namespace vaelora::shell
