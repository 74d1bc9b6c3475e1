#include "catalogue/data_path.hpp"

#include <algorithm>
#include <string>

namespace vaelora {

bool is_usable_component(std::string_view component) {
    // A NUL would cut the name short where the system reads it, so such a component is left out too.
    if (component.empty() || component == "." || component == "..") {
        return false;
    }
    return std::ranges::none_of(component, [](char c) { return c == '\\' || c == ':' || c == '\0'; });
}

bool keeps_every_component(std::string_view manifest_path) {
    // One pass: the bytes no component may hold, and at each "/" (and the end) the component before it.
    std::size_t begin = 0;
    for (std::size_t at = 0; at <= manifest_path.size(); ++at) {
        const char c = at < manifest_path.size() ? manifest_path[at] : '/';
        if (c == '\\' || c == ':' || c == '\0') {
            return false;
        }
        if (c == '/') {
            const std::size_t length = at - begin;
            if (length == 0 ||
                (length <= 2 && manifest_path.substr(begin, length) == std::string_view("..", length))) {
                return false;
            }
            begin = at + 1;
        }
    }
    return true;
}

std::string data_relative_path(std::string_view manifest_path) {
    std::string relative;
    relative.reserve(manifest_path.size());
    while (true) {
        auto slash = manifest_path.find('/');
        std::string_view component = manifest_path.substr(0, slash);
        if (is_usable_component(component)) {
            if (!relative.empty()) {
                relative.push_back('/');
            }
            relative.append(component);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        manifest_path.remove_prefix(slash + 1);
    }
    return relative;
}

std::filesystem::path data_file_path(const std::filesystem::path& data_folder,
                                     std::string_view manifest_path) {
    // The kept components joined by "/" and appended in one step: manifests list up to 100,000 paths.
    const std::string relative = data_relative_path(manifest_path);
    if (relative.empty()) {
        return data_folder;
    }
    std::filesystem::path out =
        data_folder / std::filesystem::path(std::u8string(relative.begin(), relative.end()));
    out.make_preferred();
    return out;
}

}  // namespace vaelora
