/*
 * Runs a conversation as a loop of worker turns. In a turn the worker answers the last transcript
 * message, the reply is appended, and a fixed order of end checks decides what follows. The
 * resulting `Step` either sends the loop round again, carries an `Ending` that is turned into the
 * outcome, or carries the provider error that fails the run. The `Conversation` object holds what
 * must survive between turns, such as transcript, usage, no-op streak and stop flag, while the
 * run-wide data sits in the `Engine`.
 */
#include "engine/conversation.hpp"

#include <algorithm>

#include "engine/conversation_state.hpp"
#include "engine/note_sections.hpp"
#include "engine/usage_sum.hpp"
#include "provider/tool_event_adapter.hpp"
#include "text/utf8.hpp"

namespace quorvel::engine {
namespace {

using detail::Conversation;
using detail::Ending;
using detail::Step;

// Longer exchanges are real work, never a no-op, however alike they read.
constexpr std::size_t noop_max_chars = 240;

// The repeated no-op exchanges after which a conversation settles.
constexpr std::uint32_t noop_settle_streak = 2;

// Counts the worker runs recorded so far. Taken before the provider is called, the count lets
// `turn_attribution` tell whether the turn added a run of its own.
std::size_t count_agent_records(const provider::Provider& provider)
{
    const auto records = provider.session_records();
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](const auto& record) {
        return record.role == report::TelemetryRole::agent;
    }));
}

// Delivers every queued note to the worker and appends its note section;
// false when no note was queued.
bool deliver_worker_notes(Conversation& conversation, const notes::DeliveryOutcome& outcome)
{
    auto taken = take_queued_notes(conversation.engine);
    if (taken.empty()) {
        return false;
    }
    const auto delivered =
        deliver_notes(std::move(taken), conversation.engine, notes::DeliveryParty::worker, outcome);
    // All notes go into a single user message. As the newest message of the transcript, it becomes
    // the instruction of the worker turn that runs next.
    conversation.transcript.push_back(report::Message{report::Role::user, notes::worker_section(delivered), {}});
    return true;
}

// Applies the no-op rule to one successful turn; true when the conversation
// should settle.
bool apply_noop_rule(Conversation& conversation, std::string_view instruction, const provider::AgentReply& reply)
{
    // A no-op needs all three: no tool events, and an instruction and a reply of at most 240
    // scalars each. One long side is enough to make the exchange count as work.
    const bool noop = reply.events.empty() && platform::text::count_scalars(instruction) <= noop_max_chars
                      && platform::text::count_scalars(reply.message) <= noop_max_chars;
    if (!noop) {
        // Real work breaks the streak, so the next no-op has nothing to match and starts again at
        // 1.
        conversation.previous_reply.reset();
        conversation.noop_streak = 0;
        return false;
    }
    std::string normalized = normalize_reply(reply.message);
    // With a streak limit of 2, "Done." followed by "done!" both fold to "done": the first sets
    // the streak to 1, the second raises it to 2 and settles. Replies made of punctuation alone
    // fold to empty text and so match each other too. With `settle_on_noop` off the streak still
    // counts but the answer stays false.
    if (conversation.previous_reply && *conversation.previous_reply == normalized) {
        ++conversation.noop_streak;
        return conversation.noop_streak >= noop_settle_streak && conversation.engine.settle_on_noop;
    }
    // A differing no-op reply is the first of a new streak, hence 1 and not 0.
    conversation.previous_reply = std::move(normalized);
    conversation.noop_streak = 1;
    return false;
}

// Who carried out a turn. Both fields stay empty when the turn added no worker run or none of its
// candidates was started.
struct Attribution {
    std::optional<std::string> harness;
    std::optional<std::string> model;
};

// Whether a candidate's harness was started, whatever came of it.
bool was_started(const report::CandidateAttempt& candidate)
{
    return candidate.status == "ok" || candidate.status == "nonzero" || candidate.status == "timeout"
           || candidate.status == "cancelled";
}

// The harness and model of the turn: the first candidate that ran in the
// newest worker run, when the turn added one; where none ran (every
// candidate failed, as a failed turn's may), the last one started.
Attribution turn_attribution(const provider::Provider& provider, std::size_t agent_runs_before)
{
    const auto records = provider.session_records();
    std::size_t agent_runs = 0;
    // Points into the local `records`, so that list has to stay alive until the candidates have
    // been read.
    const provider::FinishedRunRecord* last = nullptr;
    for (const auto& record : records) {
        if (record.role == report::TelemetryRole::agent) {
            ++agent_runs;
            last = &record;
        }
    }
    // With 3 runs before the turn and still 3 now, `last` belongs to an earlier turn, and naming
    // its harness would credit the wrong one.
    if (agent_runs <= agent_runs_before || last == nullptr) {
        return {};
    }
    for (const auto& candidate : last->candidates) {
        if (candidate.ran) {
            return {candidate.harness_id, candidate.model};
        }
    }
    // Searched from the back, because the last candidate started is the one wanted here, whereas
    // the search above takes the first that ran.
    for (auto candidate = last->candidates.rbegin(); candidate != last->candidates.rend(); ++candidate) {
        if (was_started(*candidate)) {
            return {candidate->harness_id, candidate->model};
        }
    }
    return {};
}

// One turn of the worker and the checks after it.
Step worker_turn(Conversation& conversation)
{
    Engine& engine = conversation.engine;
    provider::Provider& provider = engine.provider;

    // Has to come before the instruction is read below, so that notes waiting at the start of the
    // turn are what the worker is asked to answer. Their senders hear `Taken`, as no reply exists
    // yet.
    deliver_worker_notes(conversation, notes::Taken{});

    // Fixed for the whole turn: once the reply is appended, `turn_number()` gives the next number.
    // With two assistant messages in the transcript this is turn 3.
    std::uint64_t turn = conversation.turn_number();
    const std::string instruction = conversation.transcript.back().content;

    const std::string started_at = timestamp_now();
    if (conversation.emit(report::ObservationTurnOpened{turn, report::Role::assistant, instruction, started_at})) {
        return Ending::stopped();
    }
    // Must be read before the provider is called, or the turn's own run would be counted as an
    // earlier one.
    const std::size_t agent_runs_before = count_agent_records(provider);

    provider::Result<provider::AgentReply> replied;
    if (conversation.observed) {
        // Borrows `turn` and the stop flag by reference, so a stop requested during the call is
        // visible in `conversation.stop` once the call returns.
        AgentEventForwarding forwarding{conversation.observer, turn, conversation.stop};
        replied = provider.respond_observed(
            conversation.settings.skill, conversation.transcript, conversation.skill_session,
            [&forwarding](const provider::ActionEvent& event) { return forward_agent_event(forwarding, event); });
    } else {
        replied = provider.respond(conversation.settings.skill, conversation.transcript, conversation.skill_session);
    }
    if (!replied) {
        // A turn the observer asked to stop usually fails because it was
        // cancelled; handing that to the supervisor would carry on a run
        // that was asked to end.
        if (conversation.stop) {
            return Ending::stopped();
        }
        const auto attribution = turn_attribution(provider, agent_runs_before);
        if (conversation.emit(report::ObservationTurnFailed{turn, started_at, timestamp_now(),
                                                            replied.error().to_string(), attribution.harness,
                                                            attribution.model})) {
            return Ending::stopped();
        }
        // The error is moved out last, after its text has gone into the failure observation.
        return detail::failure_handoff(conversation, turn, std::move(replied.error()));
    }
    provider::AgentReply& reply = *replied;
    conversation.lost_in_a_row = 0;

    add_usage(conversation.usage, reply.usage.value_or(report::Usage{}));
    // Judged now, while the reply still owns its message and events, which are moved into the
    // transcript below. The result is acted on only after the done flag and the turn cap.
    const bool settle = apply_noop_rule(conversation, instruction, reply);

    const std::string finished_at = timestamp_now();
    auto attribution = turn_attribution(provider, agent_runs_before);

    // A stop requested during live forwarding can still come with a successful reply. The closing
    // observations are then skipped, but the reply is appended all the same, so the outcome
    // contains it.
    if (!conversation.stop
        && conversation.emit(report::ObservationMessage{turn, report::Role::assistant, reply.message})) {
        conversation.stop = true;
    }
    if (!conversation.stop
        && conversation.emit(report::ObservationTurnClosed{turn, report::Role::assistant,
                                                           reply.usage ? &*reply.usage : nullptr, started_at,
                                                           finished_at, attribution.harness, attribution.model})) {
        conversation.stop = true;
    }
    // Comes before the end checks because the turn cap counts assistant messages, this one
    // included. Afterwards only `reply.done` is still read from the reply.
    conversation.transcript.push_back(assistant_message(std::move(reply.message), std::move(reply.events)));

    if (conversation.stop) {
        return Ending::stopped();
    }
    // Without a simulated user there is nobody to answer the worker, so its first successful turn
    // ends the conversation.
    if (!conversation.settings.user) {
        return Ending::plain();
    }
    if (reply.done) {
        return Ending::plain();
    }
    // With a cap of 3, the third reply makes the count 3 and ends the conversation before the
    // supervisor is asked.
    if (conversation.assistant_messages() >= conversation.turn_cap) {
        return Ending::plain();
    }
    // Checked ahead of the queued notes, so a conversation that settles here does not take them.
    if (settle) {
        return Ending::settled(noop_settled_reason());
    }
    // Taking the notes is the check: the channel may settle between a look
    // and a take, and the worker must not be asked again with nothing new.
    if (deliver_worker_notes(conversation, notes::Delivered{notes::DeliveryParty::worker})) {
        // The notes serve as the next instruction, so the worker goes again without a supervisor
        // call in between.
        return std::nullopt;
    }
    return detail::supervisor_phase(conversation, turn);
}

}  // namespace

// Counted from the transcript each time, so turn numbers and the cap check follow from the
// messages themselves and need no separate counter.
std::uint64_t detail::Conversation::assistant_messages() const
{
    return static_cast<std::uint64_t>(std::count_if(transcript.begin(), transcript.end(), [](const auto& message) {
        return message.role == report::Role::assistant;
    }));
}

// Keeps the order of the session records and leaves out runs that have no history file.
std::vector<std::string> detail::agent_history_files(const provider::Provider& provider)
{
    std::vector<std::string> files;
    for (const auto& record : provider.session_records()) {
        if (record.role == report::TelemetryRole::agent && record.history_file) {
            files.push_back(*record.history_file);
        }
    }
    return files;
}

report::Message assistant_message(std::string text, std::vector<report::ToolEvent> events)
{
    return report::Message{report::Role::assistant, std::move(text), std::move(events)};
}

std::string noop_settled_reason()
{
    return "the agent and the supervisor repeated " + std::to_string(noop_settle_streak)
           + " no-op exchanges (no tool activity, and the same agent reply each time); settled on the work "
             "already done";
}

// The `tool` observation goes first. If the observer asks to stop there, the `action` observation
// for the same event is not sent.
bool forward_agent_event(AgentEventForwarding& state, const provider::ActionEvent& event)
{
    if (const auto tool = provider::to_tool_event(event)) {
        if (state.observer(report::ObservationTool{state.turn, *tool})) {
            state.stop = true;
            return true;
        }
    }
    const bool stop = state.observer(report::ObservationAction{state.turn, event});
    if (stop) {
        state.stop = true;
    }
    return stop;
}

std::expected<ConversationOutcome, provider::ProviderError> conversation_loop(
    Engine& engine, const config::ConversationSettings& settings, bool observed, const RunObserver& observer)
{
    engine.provider.reset_run();
    engine.provider.set_history_session(provider::HistorySession{engine.session, std::nullopt});
    *engine.started_at.write() = std::chrono::steady_clock::now();
    *engine.worktree.write() = settings.skill.path;
    *engine.artifacts.write() = settings.user ? settings.user->artifacts : std::vector<std::string>{};
    // Turn numbers restart with each conversation, and `record_panel_decisions` joins decisions to
    // a last entry of the same turn. An entry left from an earlier run could therefore absorb this
    // run's decisions.
    engine.judged_turns.write()->clear();

    Conversation conversation(engine, settings, observed, observer);
    // The simulated user's own limit wins when set; otherwise the engine's default applies.
    conversation.turn_cap = settings.user && settings.user->max_turns ? *settings.user->max_turns
                                                                      : engine.default_max_turns;
    // Two names derived from one session keep worker and supervisor apart: session "a" gives
    // "a-skill" and "a-user".
    conversation.skill_session = engine.session + "-skill";
    conversation.supervisor_history = engine.session + "-user";
    // Seeds the transcript, since `worker_turn` reads its last message without checking that there
    // is one.
    conversation.transcript.push_back(report::Message{report::Role::user, settings.task, {}});

    for (;;) {
        Step step = worker_turn(conversation);
        if (!step) {
            return std::unexpected(std::move(step.error()));
        }
        // The outer layer of `step` is success or error, the inner one an optional ending. An
        // empty inner value falls through to the next turn.
        if (*step) {
            Ending& ending = **step;
            return assemble_outcome(engine, std::move(conversation.transcript), conversation.usage,
                                    ending.stopped_early, std::move(ending.completion_reason),
                                    std::move(ending.settled_reason));
        }
    }
}

}  // namespace quorvel::engine
