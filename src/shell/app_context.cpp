/*
 * Builds the asset store first and passes its error on unchanged; otherwise joins it with default
 * window settings and metadata carrying LAUNCHER_VERSION.
 */
#include "shell/app_context.hpp"

#include "core/build_config.hpp"

namespace vaelora::shell {

std::expected<AppContext, std::string> make_app_context(std::span<const PackedAsset> page) {
    auto assets = AssetStore::create(page);
    if (!assets) {
        return std::unexpected(assets.error());
    }
    AppMetadata metadata;
    metadata.version = std::string(LAUNCHER_VERSION);
    return AppContext{WindowSettings{}, std::move(metadata), std::move(*assets)};
}

}  // namespace vaelora::shell
