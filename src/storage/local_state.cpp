/*
 * Moves the install state between its file and LocalState, and erases it on request. Loading runs
 * through state_from_text into read_state, where one wrong member refuses the whole record; saving
 * builds the document in state_to_text first. read_state takes its members by position, so its
 * indices and the key list in state_from_text must change together.
 */
#include "storage/local_state.hpp"

#include <system_error>

#include "core/json.hpp"
#include "storage/install_location.hpp"
#include "storage/json_file.hpp"

namespace vaelora {

namespace {

std::expected<LocalState, LauncherError> read_state(const std::vector<const Json*>& f) {
    auto version = read_optional_string(f[0], "version");
    auto installed_at = read_optional_string(f[1], "installed_at");
    if (!version || !installed_at) {
        return std::unexpected(!version ? version.error() : installed_at.error());
    }
    LocalState state{std::move(*version), std::move(*installed_at), {}};
    // The pointer is null only for an absent key, which leaves the map empty. A JSON null still
    // has a pointer, so it reaches the type test and is refused.
    if (f[2] != nullptr) {
        if (!f[2]->is_object()) {
            return std::unexpected(LauncherError::json("invalid type for `files`: " + json_type_name(*f[2]) +
                                                       ", expected a map"));
        }
        for (const auto& [name, entry] : f[2]->items()) {
            if (!entry.is_string()) {
                return std::unexpected(LauncherError::json("invalid type for `files` entry `" + name + "`: " +
                                                           json_type_name(entry) + ", expected a string"));
            }
            state.files.emplace(name, entry.get<std::string>());
        }
    }
    return state;
}

// A read-only file is deleted too: where the system refuses that (Windows), the mark is lifted first.
void delete_file(const std::filesystem::path& file) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link is removed without changing the
    // permissions of the file it points to.
    if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::regular) {
        std::filesystem::permissions(file, std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add, ec);
    }
    // The error code is dropped, so one file that cannot be removed does not keep
    // reset_local_state from trying the next.
    std::filesystem::remove(file, ec);
}

}  // namespace

std::optional<LocalState> state_from_text(std::string_view text) {
    return storage_detail::record_from_text<LocalState>(text, {"version", "installed_at", "files"},
                                                        read_state);
}

std::string state_to_text(const LocalState& state) {
    // Starting from an object makes an empty map come out as {}; a null here would be refused by
    // read_state on the next load.
    Json files = Json::object();
    for (const auto& [name, value] : state.files) {
        files[name] = value;
    }
    Json document = Json::object();
    document["version"] = state.version ? Json(*state.version) : Json(nullptr);
    document["installed_at"] = state.installed_at ? Json(*state.installed_at) : Json(nullptr);
    document["files"] = std::move(files);
    return storage_detail::json_file_text(document);
}

LocalState load_state(const std::filesystem::path& file) {
    return storage_detail::load_record(file, state_from_text);
}

std::expected<void, LauncherError> save_state(const std::filesystem::path& file, const LocalState& state) {
    return storage_detail::save_text_file(file, state_to_text(state));
}

// The settings and the release trust file are left in place.
void reset_local_state(const Folders& folders) {
    for (const auto& file :
         {folders.state_file(), folders.manifest_copy(), installed_manifest_path(folders.manifest_copy())}) {
        delete_file(file);
    }
}

}  // namespace vaelora
