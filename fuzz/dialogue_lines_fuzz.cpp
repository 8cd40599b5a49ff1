// A controlled turn's JSON-RPC dialogue, one line of the harness's output
// at a time: answers, notifications and requests of a codex app server or
// an ACP agent. The first byte chooses the dialect and the turn's settings;
// the lines follow.
//
// Every frame written back goes to the harness's standard input as one
// line, so each must be one JSON-RPC object ending in its only line feed.
#include <string>
#include <variant>

#include "domain/dialogue/dialogue_state.hpp"
#include "fuzz_input.hpp"
#include "json/parse.hpp"

namespace {

namespace dd = tavrin_core::domain::dialogue;

void check_frame(const std::string& frame)
{
    fuzz::require(!frame.empty() && frame.find('\n') == frame.size() - 1);
    const auto message = platform::json::parse(frame);
    fuzz::require(message.has_value() && message->is_object());
    const auto version = message->find("jsonrpc");
    fuzz::require(version != message->end() && *version == "2.0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto [choice, text] = fuzz::choice_and_rest(fuzz::text_of(data, size), 32);
    dd::DialogueState state;
    state.dialect = (choice & 1) != 0 ? tavrin_core::domain::harness::ControlShape::acp_cancel
                                      : tavrin_core::domain::harness::ControlShape::codex_app_server;
    state.refuse_permissions = (choice & 2) != 0;
    if ((choice & 4) != 0) {
        state.resume_thread_id = "th-old";
    }
    if ((choice & 8) != 0) {
        state.requested_model = "gpt-5";
    }
    if ((choice & 16) != 0) {
        state.queued_prompt = "and then";
    }
    state.turn_prompt = "fix it";
    state.working_dir = "/work/p";

    for (const auto& frame : dd::initialize(state)) {
        check_frame(frame);
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);

        const bool was_finished = state.phase == dd::DialoguePhase::finished;
        const dd::DialogueOutcome outcome = dd::handle_message(state, line);
        if (was_finished) {
            fuzz::require(std::holds_alternative<dd::NoFrames>(outcome));
        }
        if (std::holds_alternative<dd::TurnOver>(outcome)) {
            fuzz::require(state.phase == dd::DialoguePhase::finished);
        }
        if (const auto* write = std::get_if<dd::WriteFrames>(&outcome)) {
            fuzz::require(!write->frames.empty());
            for (const auto& frame : write->frames) {
                check_frame(frame);
            }
        }
    }
    auto said = dd::transcript(state);
    (void)said;
    return 0;
}
