/*
 * Starts and cancels the one download that may run at a time. start_download checks its arguments,
 * claims the running flag, clears the cancel flag and hands the job to a background thread, then
 * answers without waiting for the transfer. cancel_download raises the shared cancel flag and
 * wakes a transfer held back by the speed limit.
 */
#include <utility>

#include "app/commands.hpp"
#include "download/download_job.hpp"

namespace vaelora {

namespace {

// Reads the arguments in a fixed order and stops at the first problem, so a call with several
// reports one. A single bad entry refuses the whole list, while empty lists pass.
std::expected<DownloadRequest, ArgumentError> read_request(const Args& args) {
    DownloadRequest request;
    auto files = args.value("files");
    if (!files) {
        return std::unexpected(files.error());
    }
    const Json& list = files->get();
    if (!list.is_array()) {
        return std::unexpected(
            args.invalid("files", "invalid type: " + json_type_name(list) + ", expected a sequence"));
    }
    request.files.reserve(list.size());
    for (const Json& item : list) {
        auto entry = file_entry_from_json(item);
        if (!entry) {
            return std::unexpected(args.invalid("files", entry.error().message()));
        }
        request.files.push_back(std::move(*entry));
    }
    auto paths = args.value("manifestPaths");
    if (!paths) {
        return std::unexpected(paths.error());
    }
    const Json& path_list = paths->get();
    if (!path_list.is_array()) {
        return std::unexpected(args.invalid(
            "manifestPaths", "invalid type: " + json_type_name(path_list) + ", expected a sequence"));
    }
    request.manifest_paths.reserve(path_list.size());
    for (const Json& item : path_list) {
        if (!item.is_string()) {
            return std::unexpected(args.invalid(
                "manifestPaths", "invalid type: " + json_type_name(item) + ", expected a string"));
        }
        request.manifest_paths.push_back(item.get<std::string>());
    }
    auto version = args.string("version");
    if (!version) {
        return std::unexpected(version.error());
    }
    request.version = std::move(*version);
    return request;
}

CommandResult start_download(CommandContext& ctx, const Args& args) {
    auto request = read_request(args);
    if (!request) {
        return std::unexpected(request.error());
    }
    bool idle = false;
    // Tests and sets the flag in one step, so of two calls racing on the pool just one goes on. A
    // separate load and store would let both through.
    if (!ctx.state.download_running->compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
        return std::unexpected(LauncherError::download_in_progress());
    }
    // Cleared only after the claim is won; otherwise a refused second call could wipe out a cancel
    // meant for the running job.
    ctx.state.cancel_flag->store(false, std::memory_order_release);

    const Folders& folders = ctx.config.folders;
    try {
        DownloadJobContext job{
            ctx.events,
            ctx.state.cancel_flag,
            ctx.state.download_running,
            TransferSite{ctx.config.content_base_url, folders.data, ctx.config.other_base_urls},
            folders.state_file(),
            ctx.state.settings->begin_download_job(),
            folders.manifest_copy()};
        // The closure owns the job, the request and a copy of the authority file's path, because
        // this handler returns while the work still runs. It is mutable so that the request can be
        // moved out, which works because spawn runs the work once.
        ctx.background.spawn([job = std::move(job), request = std::move(*request),
                              extra_ca = ctx.config.extra_ca_file]() mutable {
            run_download_job(job, std::move(request),
                             [&extra_ca] { return build_download_client(extra_ca); });
        });
    } catch (const std::exception& ex) {
        // No thread for the job: nothing started, so nothing may stay claimed.
        ctx.state.download_running->store(false, std::memory_order_release);
        return std::unexpected(LauncherError::other(std::string("cannot start the download: ") + ex.what()));
    }
    return Json(nullptr);
}

}  // namespace

void register_download_commands(CommandTable& table) {
    table.add({"start_download", Runs::async, start_download});
    // Runs on the main thread, so a cancel does not queue behind busy pool threads.
    table.add({"cancel_download", Runs::main_thread, [](CommandContext& ctx, const Args&) -> CommandResult {
                   // Set before the interrupt, so a woken transfer can already see it. With no
                   // download running, it stays set until the next start clears it.
                   ctx.state.cancel_flag->store(true);
                   // A transfer waiting for the speed limit stops now, not when the limit lets it go on.
                   ctx.state.settings->live_limit().interrupt();
                   return Json(nullptr);
               }});
}

}  // namespace vaelora
