#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.hpp"
#include "download/rate_limit.hpp"
#include "storage/settings.hpp"

namespace vaelora {

// The player's settings: settings.json, and the download limit a running job draws from, which follows it.
// One lock orders every change: a change is loaded, made and written under it, and a new limit reaches the
// live one before the lock is let go, so two setters called at once do not undo each other's change and the
// live limit always ends as the file's. A job takes its starting limit from the file under the same lock.
class SettingsStore {
  public:
    explicit SettingsStore(std::filesystem::path file);
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // As the file holds them now; never fails (storage/settings.hpp).
    [[nodiscard]] Settings load() const;

    // Load, change, save. The download limit is not for `change` to set: that is set_download_limit.
    [[nodiscard]] std::expected<void, LauncherError> update(const std::function<void(Settings&)>& change);

    // Stores the limit and, once it is stored, applies it to the live limit. A limit that could not be
    // stored is not applied.
    [[nodiscard]] std::expected<void, LauncherError> set_download_limit(std::optional<std::uint64_t> limit);

    // A job starts: the live limit afresh at the limit the file holds. The limit the job draws from.
    [[nodiscard]] std::shared_ptr<RateLimit> begin_download_job();

    // The limit a running job draws from (to wake its waiting transfers on cancellation).
    [[nodiscard]] RateLimit& live_limit() { return *m_live; }

  private:
    // Load, change, save, with the lock held.
    [[nodiscard]] std::expected<void, LauncherError> change_file(
        const std::function<void(Settings&)>& change);

    std::filesystem::path m_file;
    std::mutex m_mutex;
    std::shared_ptr<RateLimit> m_live = std::make_shared<RateLimit>();
};

}  // namespace vaelora
