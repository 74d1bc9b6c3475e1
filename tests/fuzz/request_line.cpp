// The request framing shared by the headless host and the page bridge, on any line: a request is accepted
// or refused without a crash, and every answer to it, accepted or not, can be written out as JSON.
#include <optional>

#include "app/request_framing.hpp"
#include "fuzz_input.hpp"

using vaelora::fuzz::require;

namespace {

// An answer goes out as one line of JSON; writing it must not fail.
void require_writable(const vaelora::Json& message) {
    const std::string text = message.dump();
    require(!text.empty() && text.find('\n') == std::string::npos, "an answer is not one line of JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vaelora::fuzz::as_text(data, size);
    auto request = vaelora::read_request(text);
    if (!request) {
        require_writable(vaelora::error_message(std::nullopt, request.error()));
        return 0;
    }
    require(request->fields.is_object(), "an accepted request is not an object");
    const auto id = request->fields.find("id");
    require(id != request->fields.end() && id->is_number_unsigned() &&
                id->get<vaelora::RequestId>() == request->id,
            "an accepted request's id differs from its \"id\" member");

    auto call = vaelora::read_command_call(request->fields);
    if (!call) {
        require_writable(vaelora::error_message(request->id, call.error()));
        return 0;
    }
    require(call->args.is_object(), "the arguments of a call are not an object");
    // The table's answer to a name it does not know carries the name; both written forms stay one line of
    // JSON.
    for (const auto form : {vaelora::TextForm::utf8, vaelora::TextForm::ascii}) {
        const std::string answer = vaelora::answer_message_text(
            request->id, std::unexpected(vaelora::ArgumentError{"command " + call->cmd + " not found"}),
            form);
        require(!answer.empty() && answer.find('\n') == std::string::npos,
                "an answer is not one line of JSON");
        require(!vaelora::Json::parse(answer, nullptr, false).is_discarded(),
                "an answer does not read as JSON");
    }
    // Arguments echoed back (as a command may in its answer) read back the same; a bounded nesting keeps the
    // writer's recursion within the stack.
    if (size <= 4096) {
        const auto answer = vaelora::ok_message(request->id, call->args);
        const auto again = vaelora::Json::parse(answer.dump(), nullptr, false);
        require(!again.is_discarded() && again == answer,
                "arguments do not survive being written and read back");
    }
    return 0;
}
