#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <thread>

#include "catalogue/manifest_files.hpp"
#include "catalogue/manifest_reader.hpp"
#include "catalogue/sizes_while_reading.hpp"
#include "catalogue/stale_files.hpp"
#include "core/error.hpp"

namespace vaelora {

// The quick pass of an installation whose version is the remote one: every entry's size compared, no
// content read, and beside it the listing of the files the cleanup deletes when the pass finds the
// installation complete (the listing reads only metadata too). It owns the threads that do this: the walk
// over the data folder (which needs no manifest, so it starts at once), the size readers (which take the
// entries while the manifest is read) and the finder (which matches the walk against the manifest). Every
// one of them is stopped and joined by run() or by the destructor, whichever path the check takes. A thread
// that cannot start costs only speed, or the cleanup: the verdict is always given.
class QuickPass {
  public:
    // Starts the walk.
    explicit QuickPass(std::filesystem::path data_folder);
    ~QuickPass();
    QuickPass(const QuickPass&) = delete;
    QuickPass& operator=(const QuickPass&) = delete;

    // Starts the size readers, which then read sizes while the manifest is read (observer()); without a
    // thread for them run() reads the sizes itself. Called once, before the manifest is read.
    void read_sizes_while_reading();
    // What every reading of the manifest must tell (nullptr: nothing need be told).
    [[nodiscard]] ManifestObserver* observer();

    // True when every entry of `files`, the manifest read, has its file at exactly its size. The listing is
    // finished beside it and kept only when the verdict is true; every thread but the walk has ended on
    // return, and the walk has been asked to stop unless the listing used it.
    [[nodiscard]] bool run(const ManifestFiles& files);

    // Deletes the files the listing found (after a true verdict); nothing without a listing. Never fails.
    void remove_stale_files() noexcept;

  private:
    void start_walk();
    void find_stale(const ManifestFiles& files, const std::stop_token& stop);

    std::filesystem::path m_data_folder;
    std::optional<std::expected<DataFolderWalk, LauncherError>> m_walked;
    std::stop_source m_walk_stop;
    std::jthread m_walker;
    std::optional<SizesWhileReading> m_sizes;
    std::optional<std::expected<StaleFiles, LauncherError>> m_stale;
    std::jthread m_finder;
};

}  // namespace vaelora
