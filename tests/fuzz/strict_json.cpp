// The strict JSON reader and the records read through it (settings, install state, the launcher update
// descriptor): any text is accepted or refused without a crash, and what is accepted writes back to text
// that reads as the same record.
#include "core/json.hpp"
#include "fuzz_input.hpp"
#include "storage/local_state.hpp"
#include "storage/settings.hpp"
#include "updater/launcher_update.hpp"

using vaelora::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vaelora::fuzz::as_text(data, size);
    if (auto value = vaelora::parse_strict(text)) {
        if (auto update = vaelora::launcher_update_from_json(*value)) {
            auto again = vaelora::launcher_update_from_json(vaelora::to_json(*update));
            require(again && *again == *update, "launcher update does not survive a round trip");
        }
    }
    if (auto settings = vaelora::settings_from_text(text)) {
        auto again = vaelora::settings_from_text(vaelora::settings_to_text(*settings));
        require(again && *again == *settings, "settings do not survive a round trip");
    }
    if (auto state = vaelora::state_from_text(text)) {
        auto again = vaelora::state_from_text(vaelora::state_to_text(*state));
        require(again && *again == *state, "install state does not survive a round trip");
    }
    return 0;
}
