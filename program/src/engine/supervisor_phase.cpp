/*
 * Asks the supervisor for the user's side of the conversation after a worker turn and turns its
 * answer into the next step. An ask bundles the settings, delivered notes, transcript and evidence
 * into one provider call. The decision then either appends a user message and returns nullopt, so
 * the conversation goes on, or returns an Ending. A worker turn lost to a provider error takes a
 * second route, which puts the same question with a lost-turn outcome and emits nothing. Both
 * routes add to the usage and transcript of the shared Conversation.
 */
#include <algorithm>
#include <utility>

#include "engine/conversation_state.hpp"
#include "engine/note_sections.hpp"
#include "engine/usage_sum.hpp"
#include "text/white_space.hpp"

namespace quorvel::engine::detail {
namespace {

provider::SupervisorRequest supervisor_request(const Conversation& conversation, std::uint64_t turn,
                                               report::TurnOutcome outcome)
{
    const auto& settings = conversation.settings;
    const auto done_when = settings.user ? settings.user->done_when : std::nullopt;
    return provider::SupervisorRequest{
        .outcome = std::move(outcome),
        .task = settings.task,
        .persona = settings.user ? settings.user->persona : std::string{},
        .worktree = settings.skill.path,
        .skill_session = conversation.skill_session,
        .notes = *conversation.engine.delivered_notes.read(),
        .criteria_section = criteria_section(conversation.engine, done_when),
        .turn = turn,
    };
}

provider::EvidenceContext supervisor_evidence(const Conversation& conversation)
{
    const auto& settings = conversation.settings;
    return provider::EvidenceContext{
        .history_files = agent_history_files(conversation.engine.provider),
        .artifacts = settings.user ? settings.user->artifacts : std::vector<std::string>{},
        .worktree = settings.skill.path,
    };
}

provider::Result<provider::SupervisorReply> ask_supervisor(Conversation& conversation, std::uint64_t turn,
                                                           report::TurnOutcome outcome)
{
    const auto request = supervisor_request(conversation, turn, std::move(outcome));
    const auto evidence = supervisor_evidence(conversation);
    return conversation.engine.provider.supervise_with_evidence(request, conversation.transcript,
                                                                conversation.supervisor_history, evidence);
}

// Emits the judge-side tool events, then each decision's events and the
// decision itself; stops at the first answer true and returns it.
bool emit_judge_observations(const Conversation& conversation, std::uint64_t turn,
                             const std::vector<provider::JudgeEventGroup>& groups,
                             const std::vector<report::JudgeDecision>& decisions)
{
    for (const auto& group : groups) {
        for (const auto& event : group.events) {
            if (conversation.emit(report::ObservationJudgeTool{turn, group.judge, event})) {
                return true;
            }
        }
    }
    for (const auto& decision : decisions) {
        for (const auto& event : decision.events) {
            if (conversation.emit(report::ObservationJudgeTool{turn, decision.judge, event})) {
                return true;
            }
        }
        // The view points into the decision's own string, so it holds only while the decisions
        // vector lives. An absent run id stays absent instead of becoming an empty view.
        const auto run_id = decision.run_id ? std::optional<std::string_view>(*decision.run_id) : std::nullopt;
        if (conversation.emit(report::ObservationJudgeDecided{turn, decision.judge, decision.kind, decision.decision,
                                                              decision.reason, run_id})) {
            return true;
        }
    }
    return false;
}

// A blank reason is left out together with its parentheses: two spaces add nothing, while " tests
// missing " adds "(supervisor's reason: tests missing)".
std::string no_instruction_reason(std::string_view reason)
{
    std::string text =
        "the supervisor judged the work incomplete but gave no next instruction, even asked again; settled on the "
        "work already done";
    const auto trimmed = platform::text::trim_white_space(reason);
    if (!trimmed.empty()) {
        text += " (supervisor's reason: ";
        text += trimmed;
        text += ')';
    }
    return text;
}

std::string unparseable_reason(std::string_view error, std::string_view last_answer)
{
    std::string text = "the supervisor's answer did not parse as a decision (";
    text += error;
    text += "), even asked again; settled on the work already done";
    const auto trimmed = platform::text::trim_white_space(last_answer);
    if (!trimmed.empty()) {
        text += " (supervisor's last answer: ";
        text += trimmed;
        text += ')';
    }
    return text;
}

}  // namespace

// Returns nullopt once the supervisor's message is appended for the worker, an Ending when the
// conversation is over or an observer asks to stop, and the provider's error when an ask fails.
// The transcript must not be empty, since the opening event reads its last message.
Step supervisor_phase(Conversation& conversation, std::uint64_t turn)
{
    Engine& engine = conversation.engine;
    const std::string started_at = timestamp_now();
    if (conversation.emit(
            report::ObservationTurnOpened{turn, report::Role::user, conversation.transcript.back().content, started_at})) {
        return Ending::stopped();
    }

    std::optional<report::Usage> phase_usage;
    std::vector<notes::ReceivedNote> phase_notes;
    std::vector<notes::DeliveredNote> phase_delivered;
    provider::SupervisorDecision decision;
    for (;;) {
        auto replied = ask_supervisor(conversation, turn, report::TurnTaken{});
        // Collected before the reply is checked, so a failed ask still leaves its decisions
        // recorded and its events emitted. If the ask failed and the observer also wants to stop,
        // the error wins.
        const auto decisions = record_panel_decisions(engine, turn);
        const auto groups = engine.provider.take_pending_events();
        const bool stop = emit_judge_observations(conversation, turn, groups, decisions);
        if (!replied) {
            return std::unexpected(std::move(replied.error()));
        }
        if (stop) {
            return Ending::stopped();
        }
        // A reply that turns out stale still used tokens, so it is counted too. The conversation
        // total takes missing usage as zero, while phase_usage stays absent until a reply reports
        // some: 100 input tokens, then none, then 50 close the turn with 150.
        add_usage(conversation.usage, replied->usage.value_or(report::Usage{}));
        add_usage(phase_usage, replied->usage);

        // The queue is read after the reply, so a decision stands only if nothing arrived up to
        // that point. If two notes arrive during the first ask and none during the second, the
        // second answer counts.
        auto arrived = take_queued_notes(engine);
        if (arrived.empty()) {
            decision = std::move(replied->decision);
            break;
        }
        // Notes that arrive while the supervisor decides make its answer
        // stale: it is asked again with them.
        for (auto& note : arrived) {
            phase_delivered.push_back(record_delivered_note(engine, note.note(), notes::DeliveryParty::supervisor));
            phase_notes.push_back(std::move(note));
        }
    }

    // Points into decision, as next does below, so decision must not be moved or reassigned from
    // here on. After done no worker turn follows to carry the notes, so they are recorded as
    // undelivered with its reason; otherwise they count as delivered to the supervisor.
    const auto* done = std::get_if<provider::SupervisorDone>(&decision);
    for (auto& note : phase_notes) {
        if (done) {
            std::move(note).record_delivery(notes::NotDelivered{done->reason});
        } else {
            std::move(note).record_delivery(notes::Delivered{notes::DeliveryParty::supervisor});
        }
    }

    const std::string finished_at = timestamp_now();
    const auto* next = std::get_if<provider::SupervisorContinue>(&decision);
    if (next && conversation.emit(report::ObservationMessage{turn, report::Role::user, next->message})) {
        return Ending::stopped();
    }
    const report::Usage* usage = phase_usage ? &*phase_usage : nullptr;
    if (conversation.emit(report::ObservationTurnClosed{turn, report::Role::user, usage, started_at, finished_at,
                                                        std::nullopt, std::nullopt})) {
        return Ending::stopped();
    }

    if (done) {
        return Ending::completed(done->reason);
    }
    if (const auto* none = std::get_if<provider::SupervisorNoInstruction>(&decision)) {
        return Ending::settled(no_instruction_reason(none->reason));
    }
    if (const auto* garbled = std::get_if<provider::SupervisorUnparseable>(&decision)) {
        return Ending::settled(unparseable_reason(garbled->error, garbled->last_answer));
    }
    // Done, no instruction and unparseable have returned by now, and dereferencing next relies on
    // that: a further kind of decision would need its own branch above. The notes go ahead of the
    // message in the transcript, though the observer was shown the message without them.
    std::string message = next->message;
    if (!phase_delivered.empty()) {
        message = notes::worker_section(phase_delivered) + "\n" + message;
    }
    conversation.transcript.push_back(report::Message{report::Role::user, std::move(message), {}});
    return std::nullopt;
}

// Hands a worker's failed turn to the supervisor instead of failing the run at once. The worker's
// error is returned when the provider, the error or the settings do not qualify, when the cap is
// reached, or when the answer is neither continue nor done. A failing ask returns its own error.
Step failure_handoff(Conversation& conversation, std::uint64_t turn, provider::ProviderError error)
{
    provider::Provider& provider = conversation.engine.provider;
    const auto kind = error.kind();
    if (!provider.is_command_backed() || !kind || !conversation.settings.user) {
        return std::unexpected(std::move(error));
    }
    // A supervisor that keeps answering a failing worker with "continue"
    // would otherwise loop for ever: at most the turn cap of lost turns in
    // a row, and the one that reaches it is not handed over, just as the
    // supervisor is not asked after the turn that reaches the cap.
    if (++conversation.lost_in_a_row >= conversation.turn_cap) {
        // With a turn cap of 3, the first and second lost turns in a row go on to the supervisor
        // and the third ends here.
        return std::unexpected(std::move(error));
    }

    report::TurnLost lost{std::string(provider::provider_error_kind_name(*kind)), std::nullopt};
    const auto records = provider.session_records();
    const auto last_agent = std::find_if(records.rbegin(), records.rend(), [](const auto& record) {
        return record.role == report::TelemetryRole::agent;
    });
    if (last_agent != records.rend() && !last_agent->candidates.empty()) {
        const auto& candidates = last_agent->candidates;
        // Prefers the first candidate that ran; if none did, the last one listed stands for the
        // record, with its status as the cause where it has no failure kind. Without an agent
        // record or candidates, the cause stays the error kind's name.
        const auto ran = std::find_if(candidates.begin(), candidates.end(), [](const auto& c) { return c.ran; });
        const auto& candidate = ran != candidates.end() ? *ran : candidates.back();
        lost.cause = candidate.failure_kind.value_or(candidate.status);
        lost.harness = candidate.harness_id;
    }

    auto replied = ask_supervisor(conversation, turn, std::move(lost));
    record_panel_decisions(conversation.engine, turn);
    provider.take_pending_events();
    if (!replied) {
        return std::unexpected(std::move(replied.error()));
    }
    add_usage(conversation.usage, replied->usage.value_or(report::Usage{}));

    if (auto* next = std::get_if<provider::SupervisorContinue>(&replied->decision)) {
        conversation.transcript.push_back(report::Message{report::Role::user, std::move(next->message), {}});
        return std::nullopt;
    }
    if (auto* done = std::get_if<provider::SupervisorDone>(&replied->decision)) {
        return Ending::completed(std::move(done->reason));
    }
    return std::unexpected(std::move(error));
}

}  // namespace quorvel::engine::detail
