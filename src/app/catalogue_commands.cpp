/*
 * Registers check_updates, which gathers addresses, folders, the stored version and the release
 * keys into one request and runs the check on a pool thread. Progress leaves as events while the
 * check runs. The result comes back as the command's single answer.
 */
#include "app/commands.hpp"
#include "catalogue/update_check.hpp"
#include "storage/local_state.hpp"

namespace vaelora {

void register_catalogue_commands(CommandTable& table) {
    table.add({"check_updates", Runs::async, [](CommandContext& ctx, const Args& args) -> CommandResult {
                   auto full_verify = args.optional_boolean("fullVerify");
                   if (!full_verify) {
                       return std::unexpected(full_verify.error());
                   }
                   const Folders& folders = ctx.config.folders;
                   // Filled by position, so the order must follow the fields of
                   // UpdateCheckRequest. A missing or null fullVerify ends as false.
                   UpdateCheckRequest request{ctx.config.content_base_url,
                                              folders.data,
                                              load_state(folders.state_file()).version,
                                              full_verify->value_or(false),
                                              ctx.config.release_public_keys,
                                              folders.release_trust_file(),
                                              folders.manifest_copy()};
                   request.other_base_urls = ctx.config.other_base_urls;
                   // One event per file checked: written as text, never built as a tree.
                   auto result = check_updates(
                       ctx.state.http_client, request, [&ctx](std::size_t done, std::size_t total) {
                           // ctx refers to the table's own context, not to a copy made for this
                           // call.
                           ctx.events.emit_json_text("verify-progress", verify_progress_json(done, total));
                       });
                   if (!result) {
                       return std::unexpected(result.error());
                   }
                   return answer_text(std::move(*result));
               }});
}

}  // namespace vaelora
