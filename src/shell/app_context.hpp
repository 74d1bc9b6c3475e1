#pragma once

#include <expected>
#include <span>
#include <string>

#include "shell/asset_store.hpp"

namespace vaelora::shell {

// The one window: a fixed-size frameless window whose whole content is the page.
struct WindowSettings {
    std::string label = "main";
    std::string title = "Vaelora Launcher";
    // Logical pixels: the toolkit scales them by the display's scale factor.
    int width = 720;
    int height = 450;
    bool resizable = false;
    bool maximizable = false;
    bool minimizable = true;
    bool closable = true;
    bool decorations = false;
    bool shadow = true;
    bool transparent = false;
    bool centered = true;
    bool visible = true;
    bool focused = true;
};

// What the executable says about itself.
struct AppMetadata {
    std::string product_name = "Vaelora Launcher";
    std::string version;
    std::string identifier = "com.vaelora.launcher";
};

// Everything the window is built from, prepared before it exists.
struct AppContext {
    WindowSettings window;
    AppMetadata metadata;
    AssetStore assets;
};

// The launcher's context over a packed page. Fails when the page's table is unusable.
[[nodiscard]] std::expected<AppContext, std::string> make_app_context(std::span<const PackedAsset> page);

}  // namespace vaelora::shell
