/*
 * Changes rewrite the whole settings file under one mutex, and the shared rate limit follows the
 * file after a successful save or when a job begins.
 */
#include "app/settings_store.hpp"

#include <utility>

namespace vaelora {

SettingsStore::SettingsStore(std::filesystem::path file) : m_file(std::move(file)) {}

Settings SettingsStore::load() const {
    return load_settings(m_file);
}

std::expected<void, LauncherError> SettingsStore::change_file(const std::function<void(Settings&)>& change) {
    Settings settings = load_settings(m_file);
    // The mutex is held here and is not recursive, so the callback must not call a locking method
    // of this store.
    change(settings);
    return save_settings(m_file, settings);
}

std::expected<void, LauncherError> SettingsStore::update(const std::function<void(Settings&)>& change) {
    std::lock_guard lock(m_mutex);
    return change_file(change);
}

std::expected<void, LauncherError> SettingsStore::set_download_limit(std::optional<std::uint64_t> limit) {
    std::lock_guard lock(m_mutex);
    auto saved = change_file([limit](Settings& settings) { settings.download_limit = limit; });
    if (saved) {
        m_live->set_limit(limit);
    }
    return saved;
}

std::shared_ptr<RateLimit> SettingsStore::begin_download_job() {
    std::lock_guard lock(m_mutex);
    m_live->begin_job(load_settings(m_file).download_limit);
    // Each job shares this one object, so a later set_download_limit reaches transfers already
    // running.
    return m_live;
}

}  // namespace vaelora
