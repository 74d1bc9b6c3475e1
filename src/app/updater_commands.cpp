#include <chrono>
#include <thread>

#include "app/commands.hpp"
#include "catalogue/release_keys.hpp"
#include "core/build_config.hpp"
#include "net/content_addresses.hpp"
#include "platform/system.hpp"
#include "updater/install.hpp"
#include "updater/launcher_update.hpp"
#include "updater/signed_update.hpp"

namespace vaelora {

namespace {

// The installer needs a moment to start before the launcher lets go of its files.
constexpr auto EXIT_DELAY = std::chrono::milliseconds(800);

// The keys the launcher's own update is checked with: the same as for game releases, rotations included.
std::expected<TrustedKeys, LauncherError> release_keys(const CommandContext& ctx) {
    return from_first_answering(
        ctx.config.content_addresses(), [&](const std::string& base_url, const RetryPolicy& retry) {
            return trusted_release_keys(ctx.state.http_client, base_url, ctx.config.release_public_keys,
                                        rotation_file_beside(ctx.config.folders.release_trust_file()), retry);
        });
}

}  // namespace

void register_updater_commands(CommandTable& table) {
    table.add({"check_launcher_update", Runs::async, [](CommandContext& ctx, const Args&) -> CommandResult {
                   if (ctx.config.release_public_keys.empty()) {
                       auto update = check_launcher_update(ctx.state.http_client,
                                                           ctx.config.content_addresses(), LAUNCHER_VERSION);
                       if (!update) {
                           return std::unexpected(update.error());
                       }
                       return *update ? to_json(**update) : Json(nullptr);
                   }
                   auto keys = release_keys(ctx);
                   if (!keys) {
                       return std::unexpected(keys.error());
                   }
                   auto update = check_signed_launcher_update(
                       ctx.state.http_client, ctx.config.content_addresses(), LAUNCHER_VERSION, *keys);
                   if (!update) {
                       return std::unexpected(update.error());
                   }
                   return *update ? to_json(**update) : Json(nullptr);
               }});

    table.add(
        {"install_launcher_update", Runs::async, [](CommandContext& ctx, const Args& args) -> CommandResult {
             auto value = args.value("info");
             if (!value) {
                 return std::unexpected(value.error());
             }
             // A cancel that came before this installation began was meant for an earlier one.
             ctx.state.installer_cancel->store(false);
             auto info = launcher_update_from_json(value->get());
             if (!info) {
                 // A malformed record is refused like any other argument of the wrong shape.
                 const auto* details = std::get_if<TextDetails>(&info.error().payload());
                 return std::unexpected(
                     args.invalid("info", details ? details->text : info.error().message()));
             }
             if (!ctx.config.release_public_keys.empty()) {
                 // Only the installer the signed descriptor names, with its digest, is downloaded and run.
                 auto keys = release_keys(ctx);
                 if (!keys) {
                     return std::unexpected(keys.error());
                 }
                 auto verified =
                     verified_installer(ctx.state.http_client, ctx.config.content_addresses(), *keys, *info);
                 if (!verified) {
                     return std::unexpected(verified.error());
                 }
                 *info = std::move(*verified);
             }
             auto client = net::HttpClient::build(installer_client_options(ctx.config.extra_ca_file));
             if (!client) {
                 return std::unexpected(client.error());
             }
             auto installer = download_installer(*client, *info, ctx.config.content_addresses(),
                                                 platform::temp_dir(), ctx.state.installer_cancel.get());
             if (!installer) {
                 return std::unexpected(installer.error());
             }
             if (auto started = start_installer(*installer); !started) {
                 return std::unexpected(started.error());
             }
             ctx.background.spawn([&shell = ctx.shell] {
                 std::this_thread::sleep_for(EXIT_DELAY);
                 shell.request_exit(0);
             });
             return Json(nullptr);
         }});

    // Stops the installer download in progress, which then fails with CANCELLED; nothing is started.
    table.add(
        {"cancel_launcher_update", Runs::main_thread, [](CommandContext& ctx, const Args&) -> CommandResult {
             ctx.state.installer_cancel->store(true);
             return Json(nullptr);
         }});
}

}  // namespace vaelora
