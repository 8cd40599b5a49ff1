/*
 * Ties a steered turn to its run result. One function gives the turn handle a new mechanism,
 * chosen by the control shape, and the other reads that control back and writes what the dialogue
 * learned into the result. The TurnControl object is the only link between them, so the second
 * call needs the same control the first one set up.
 */
#include "io/run/dialogue_turn.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "domain/dialogue/dialogue_state.hpp"

namespace tavrin_core::io::run {

using domain::config::PermissionMode;
using domain::harness::ControlShape;

void install_dialogue_turn(const ControlContext& context, ControlShape shape,
                           std::span<const domain::harness::ModeSupport> modes, std::string_view identity,
                           const std::optional<std::string>& model, std::string_view prompt)
{
    TurnControl& control = *context.turn_handle;
    if (shape == ControlShape::claude_control_request) {
        control.set_mechanism(StdinFramesMode{});
        return;
    }
    if (shape != ControlShape::codex_app_server && shape != ControlShape::acp_cancel) {
        return;
    }
    domain::dialogue::DialogueState state;
    state.dialect = shape;
    state.turn_prompt = std::string(prompt);
    state.working_dir = context.working_dir;
    state.requested_model = model;
    // An ACP dialogue never resumes; a codex one only the session bound to
    // this very candidate.
    if (shape == ControlShape::codex_app_server && context.session_binding &&
        context.session_binding->first == identity) {
        state.resume_thread_id = context.session_binding->second;
    }
    state.permission_mode = context.permission_mode;
    const auto entry = std::find_if(modes.begin(), modes.end(), [&](const domain::harness::ModeSupport& support) {
        return support.mode == context.permission_mode;
    });
    // The table's entry decides whenever there is one, even for auto or bypass. A default mode
    // that the table lacks refuses approvals, while a missing auto entry lets them through.
    state.refuse_permissions = entry != modes.end()
                                   ? entry->denies_approvals
                                   : context.permission_mode != PermissionMode::auto_ &&
                                         context.permission_mode != PermissionMode::bypass;
    control.set_mechanism(std::move(state));
}

void absorb_dialogue(RunResult& result, const TurnControl& control)
{
    if (!control.is_dialogue()) {
        return;
    }
    // The session id and model are overwritten even when the dialogue has none, whereas the text
    // is replaced only if there is a transcript.
    result.session_id = control.dialogue_session_id();
    result.observed_model = control.dialogue_model();
    if (auto transcript = control.dialogue_transcript()) {
        result.text = std::move(transcript->text);
        result.text_source = std::string(transcript->source);
    }
    // Comes last so that the refusal wins over any status set earlier. Exit code, signal and work
    // are cleared because the turn never started, but the session id and text copied above stay.
    if (auto mismatch = control.model_mismatch()) {
        result.status = domain::events::Status::nonzero;
        result.failure_kind = domain::signals::FailureKind::model_mismatch;
        result.exit_code.reset();
        result.signal.reset();
        result.failure_kind_source = std::string(mismatch->source);
        result.error = fmt::format(
            "harness `{}` reported it would run this turn under \"{}\", not the requested \"{}\", so the turn was "
            "refused before it started",
            result.harness, mismatch->models.reported, mismatch->models.requested);
        result.work.reset();
    }
}

}  // namespace tavrin_core::io::run
