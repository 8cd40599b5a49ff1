/*
 * Runs the agent's and the judge side's turns through tavrin, inside this process or, once
 * settings_.bin holds a name, as a child process. The respond calls meet in agent_turn and judge
 * calls in judge_side_turn; both try a given session first and run again without it when the
 * harness refuses the flag. run_collected and run_streamed carry out a request and pass readable
 * reports to record_finished_run, which fills the records and control state that the getters copy
 * out. The judge side's events and posture wait in judge_run_ until taken.
 */
#include "tavrin/tavrin_provider.hpp"

#include <algorithm>
#include <utility>

#include "domain/events/session_id.hpp"
#include "domain/render/sanitize.hpp"
#include "io/run/failure_summary.hpp"
#include "judging/prompts.hpp"
#include "provider/tool_event_adapter.hpp"
#include "tavrin/child_run.hpp"
#include "tavrin/in_process.hpp"

namespace quorvel::tavrin {
namespace {

using provider::ProviderError;
using provider::Result;

// Also the side name by which record_finished_run tells the agent's runs from the others.
constexpr std::string_view agent_op = "respond";
// Serves as the label of judge events too, when no judge label was set.
constexpr std::string_view default_bin = "tavrin";

std::uint64_t assistant_messages(provider::Transcript messages)
{
    return static_cast<std::uint64_t>(std::count_if(messages.begin(), messages.end(), [](const auto& message) {
        return message.role == quorvel::report::Role::assistant;
    }));
}

// The newest user message, or empty text when there is none.
std::string last_user_message(provider::Transcript messages)
{
    // Walks from the newest message back, so later assistant or tool messages don't hide the
    // user's last words.
    for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
        if (message->role == quorvel::report::Role::user) {
            return message->content;
        }
    }
    return {};
}

std::string transcript_prompt(provider::Transcript messages)
{
    // Used when no session carries the earlier turns: the whole conversation goes into the prompt,
    // without its tool lines.
    return "Conversation so far (most recent last):\n"
           + judging::render_transcript(messages, judging::ToolLines::hidden)
           + "\n\nWrite only the assistant's next reply, following your system instructions. Output the reply "
             "text and nothing else.";
}

// Hands the selected result's actions to `on_event` after a collected run,
// until it answers true; the run is over, so that changes nothing else.
void replay_actions(const report::ParsedRun& run, const provider::ActionEventCallback& on_event)
{
    // A run may have no selected result, and a result may have no events; both leave nothing to
    // replay.
    const report::RunResult* result = run.selected();
    if (!on_event || result == nullptr || !result->events) {
        return;
    }
    for (const auto& event : *result->events) {
        if (on_event(event)) {
            return;
        }
    }
}

std::optional<std::string> optional_text(std::optional<std::string_view> text)
{
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

// The labels appear in the warning about turn control. The supervisor's cell is labelled "judge",
// although its runs go by the side name "supervisor".
TavrinProvider::TavrinProvider(TavrinSettings settings, Warn warn)
    : settings_(std::move(settings)),
      warn_(std::move(warn)),
      agent_side_(SideControl{"agent", std::monostate{}, std::nullopt, false}),
      supervisor_side_(SideControl{"judge", std::monostate{}, std::nullopt, false})
{
}

void TavrinProvider::add_mock_harness(std::string id)
{
    // Called for its effect: it fills in the default program name when none is set, so later
    // requests start a child process instead of running in process.
    bin();
    settings_.mock_harness.push_back(std::move(id));
}

void TavrinProvider::install_spawn_hook(const std::shared_ptr<spawn::SpawnHook>& hook)
{
    // As in add_mock_harness, this settles on child processes; those are started through
    // registry_, where the hook is installed.
    bin();
    registry_.install_hook(hook);
}

const std::string& TavrinProvider::bin()
{
    // More than a getter: the first call without a configured program stores "tavrin" in the
    // settings, and a filled settings_.bin is what both run functions test to choose the child
    // process.
    if (!settings_.bin) {
        settings_.bin = std::string(default_bin);
    }
    return *settings_.bin;
}

void TavrinProvider::reset_run()
{
    // Clears what a run has gathered: records, registry entries, both sides' control and the
    // pending judge data. The settings, history session and judge label stay as they are.
    records_.write()->clear();
    registry_.clear();
    for (auto* side : {&agent_side_, &supervisor_side_}) {
        auto control = side->write();
        control->state = std::monostate{};
        control->observed.reset();
        control->redirected = false;
    }
    *judge_run_.write() = PendingJudgeRun{};
}

std::vector<provider::FinishedRunRecord> TavrinProvider::session_records() const
{
    // Returns a copy, so runs recorded later do not change what the caller holds.
    return *records_.read();
}

provider::ControlState TavrinProvider::agent_control() const
{
    return agent_side_.read()->state;
}

provider::ControlState TavrinProvider::supervisor_control() const
{
    return supervisor_side_.read()->state;
}

bool TavrinProvider::supervisor_redirected() const
{
    return supervisor_side_.read()->redirected;
}

void TavrinProvider::set_history_session(const std::optional<provider::HistorySession>& session)
{
    *history_session_.write() = session;
}

void TavrinProvider::set_judge_label(std::string_view label)
{
    *judge_label_.write() = std::string(label);
}

std::optional<provider::JudgeRun> TavrinProvider::take_judge_run()
{
    auto pending = judge_run_.write();
    // A posture alone is enough to report a judge run, so one that used no tools is still seen.
    // Both parts are emptied on the way out, and a second call straight after gives none.
    if (pending->events.empty() && !pending->posture) {
        return std::nullopt;
    }
    provider::JudgeRun run;
    run.events = std::exchange(pending->events, {});
    run.posture = std::exchange(pending->posture, std::nullopt);
    return run;
}

std::vector<provider::JudgeEventGroup> TavrinProvider::take_pending_events()
{
    auto pending = judge_run_.write();
    // Takes the events and leaves the posture, so a later take_judge_run can still return that
    // posture with an empty event list.
    if (pending->events.empty()) {
        return {};
    }
    std::string label = judge_label_.read()->value_or(std::string(default_bin));
    return {provider::JudgeEventGroup{std::move(label), std::exchange(pending->events, {})}};
}

HistoryLabels TavrinProvider::labels(LabelRole role, std::uint64_t turn) const
{
    return history_labels(*history_session_.read(), *judge_label_.read(), role, turn);
}

void TavrinProvider::warn_control_unavailable(engine::OwnedCell<SideControl>& side)
{
    // Without the control setting nobody asked for turn control, so there is neither a warning nor
    // a change of state.
    if (!settings_.control) {
        return;
    }
    auto control = side.write();
    warn_("quorvel: warning \u2014 no out-of-band turn control for this run's " + control->label
          + " side: " + std::string(control_unavailable_reason));
    // Keeps the reason given in the warning, so agent_control or supervisor_control can report it
    // afterwards.
    control->state = provider::ControlUnavailable{std::string(control_unavailable_reason)};
}

bool TavrinProvider::passable_session(std::string_view session, std::string_view fallback_note)
{
    // The name goes on tavrin's command line as an argument of its own; one
    // that could read as an option, or carry anything beyond a plain id, is
    // kept off it, and the turn runs the way it runs without a session.
    if (tavrin_core::domain::events::is_reusable_session_id(session)) {
        return true;
    }
    using tavrin_core::domain::render::LineFeeds;
    // The refused name is quoted in a one-line warning, so it is sanitized and its line feeds
    // become spaces. The note at the end tells what the caller does instead; agent_turn re-inlines
    // the transcript, while judge_side_turn adds nothing.
    warn_("quorvel: warning \u2014 the session name `"
          + tavrin_core::domain::render::sanitize_quoted(session, LineFeeds::to_spaces)
          + "` cannot be passed to tavrin as --session (it must be 1 to 256 of the characters A-Z a-z 0-9 . _ : - "
            "and must not begin with -); running without it"
          + std::string(fallback_note));
    return false;
}

// --- recording

void TavrinProvider::record_finished_run(std::string_view side, const report::ParsedRun& run)
{
    // Stays null for a side that is neither "respond" nor "supervisor"; such a run is recorded
    // below but touches no control state.
    engine::OwnedCell<SideControl>* observed = nullptr;
    if (side == agent_op) {
        observed = &agent_side_;
    } else if (side == "supervisor") {
        observed = &supervisor_side_;
    }
    if (settings_.control && observed != nullptr) {
        auto control = observed->write();
        control->observed = control_address(run.report);
        control->redirected = redirected(run.report);
    }
    // Whatever is not the agent counts as the judge here, the supervisor included.
    const auto role =
        side == agent_op ? quorvel::report::TelemetryRole::agent : quorvel::report::TelemetryRole::judge;
    // The posture is read at this moment, so judge_side_turn has to set it before the run starts
    // and keep it until the run is recorded.
    auto record = finished_run_record(run, role, *current_posture_.read());
    records_.write()->push_back(std::move(record));
}

// --- running one request

Result<report::ParsedRun> TavrinProvider::run_collected(std::string_view op, const TurnRequest& request)
{
    if (!settings_.bin) {
        auto run = run_in_process(op, request);
        if (!run) {
            return std::unexpected(std::move(run.error()));
        }
        // Recorded before the failure is looked at, so a failed run that produced a report still
        // shows in session_records.
        record_finished_run(op, *run);
        if (run->failure) {
            return std::unexpected(std::move(*run->failure));
        }
        return run;
    }
    auto child = spawn_tavrin(registry_, op, bin(), invocation_args(request));
    if (!child) {
        return std::unexpected(std::move(child.error()));
    }
    auto output = collect_child(op, *child, request.prompt);
    if (!output) {
        return std::unexpected(std::move(output.error()));
    }
    auto run = report::parse_run_report(op, output->stdout_text);
    if (!run) {
        // A child that failed without a report has its reason on standard
        // error; the unreadable output says less.
        if (output->exit.code != 0) {
            return std::unexpected(exited_error(op, output->exit, output->stderr_text));
        }
        return std::unexpected(std::move(run.error()));
    }
    // From here on the exit code no longer counts: a child that exits with 1 but leaves a readable
    // report without a failure is returned as a success. run_streamed is stricter.
    record_finished_run(op, *run);
    if (run->failure) {
        return std::unexpected(std::move(*run->failure));
    }
    return run;
}

Result<provider::AgentReply> TavrinProvider::run_streamed(const TurnRequest& request,
                                                          const provider::ActionEventCallback& on_event)
{
    if (!settings_.bin) {
        auto turn = run_in_process_streamed(agent_op, request, on_event);
        if (!turn) {
            return std::unexpected(std::move(turn.error()));
        }
        // The turn was stopped before a report was there, so the reply carries just the events
        // seen so far and nothing is recorded.
        if (auto* stopped = std::get_if<StoppedTurn>(&*turn)) {
            provider::AgentReply reply;
            reply.events = std::move(stopped->events);
            return reply;
        }
        const auto& run = std::get<report::ParsedRun>(*turn);
        record_finished_run(agent_op, run);
        if (run.failure) {
            return std::unexpected(*run.failure);
        }
        return report::reply_from_run(run);
    }
    auto child = spawn_tavrin(registry_, agent_op, bin(), invocation_args(request));
    if (!child) {
        return std::unexpected(std::move(child.error()));
    }
    // Filled by stream_child while the child runs; it is needed afterwards only if the turn is
    // stopped, since a finished run's reply is built from its report.
    std::vector<quorvel::report::ToolEvent> events;
    auto streamed = stream_child(agent_op, *child, request.prompt, events, on_event);
    if (!streamed) {
        return std::unexpected(std::move(streamed.error()));
    }
    if (!streamed->outcome) {
        ProviderError error = std::move(streamed->outcome.error());
        const auto errors = tavrin_core::io::run::quote_tail(streamed->stderr_text);
        // Only the Provider kind of error is extended here, and only when the child's standard
        // error gave something to quote; other kinds pass on unchanged.
        if (auto* failed = std::get_if<ProviderError::Provider>(&error.value); failed && errors) {
            failed->message += "; tavrin stderr: " + *errors;
        }
        return std::unexpected(std::move(error));
    }
    // A stop is answered before the exit code is looked at, so a child ended early does not turn
    // into an error.
    if (std::holds_alternative<stream::Stopped>(*streamed->outcome)) {
        provider::AgentReply reply;
        reply.events = std::move(events);
        return reply;
    }
    auto run = report::read_run_report(agent_op, std::get<platform::json::Value>(*streamed->outcome));
    if (!run) {
        // With no usable report, a non-zero exit explains more than the reader's refusal and goes
        // first.
        if (streamed->exit.code != 0) {
            return std::unexpected(exited_error(agent_op, streamed->exit, streamed->stderr_text));
        }
        return std::unexpected(std::move(run.error()));
    }
    // Comes before both checks below, so a run refused for its failure or its exit code is in the
    // records all the same.
    record_finished_run(agent_op, *run);
    if (run->failure) {
        return std::unexpected(std::move(*run->failure));
    }
    // A streamed run is trusted only when it ended cleanly, even with a
    // readable report.
    if (streamed->exit.code != 0) {
        return std::unexpected(exited_error(agent_op, streamed->exit, streamed->stderr_text));
    }
    return report::reply_from_run(*run);
}

Result<provider::AgentReply> TavrinProvider::run_turn(const TurnRequest& request,
                                                      const provider::ActionEventCallback& on_event)
{
    // Streaming calls on_event while the run goes on, where an answer of true can stop it. The
    // collected way calls it afterwards, when true merely ends the replay.
    if (settings_.stream) {
        return run_streamed(request, on_event);
    }
    auto run = run_collected(agent_op, request);
    if (!run) {
        return std::unexpected(std::move(run.error()));
    }
    replay_actions(*run, on_event);
    return report::reply_from_run(*run);
}

// --- the worker's turn

Result<provider::AgentReply> TavrinProvider::agent_turn(const std::string& system, const std::string& cwd,
                                                        provider::Transcript messages,
                                                        std::optional<std::string_view> session,
                                                        const provider::ActionEventCallback& on_event)
{
    // Turns count from 1: with user, assistant and user messages, one assistant reply exists and
    // this is turn 2.
    const std::uint64_t turn = 1 + assistant_messages(messages);
    const HistoryLabels turn_labels = labels(LabelRole::worker, turn);
    // Both attempts below go through this, so a retry keeps the mock harnesses and the history
    // labels of the same turn.
    const auto prepared = [&](TurnRequest request) {
        request.mock_harness = settings_.mock_harness;
        request.history_labels = turn_labels;
        return request;
    };

    // With a session the harness has the earlier turns, so the prompt is just the last user
    // message. A name that cannot be passed falls through to the full transcript.
    if (session && passable_session(*session, " (re-inlining the transcript)")) {
        warn_control_unavailable(agent_side_);
        const TurnRequest request = prepared(TurnRequest::agent(
            system, cwd, std::string(*session), std::string(*session), settings_.stream, last_user_message(messages)));
        auto reply = run_turn(request, on_event);
        // Only a refusal of the flag leads to a second run. Any other error goes back at once, so
        // a turn that failed for another reason is not run twice.
        if (reply || !rejects_session_flag(reply.error())) {
            return reply;
        }
        warn_("quorvel: warning \u2014 the agent harness does not support --session; retrying without it "
              "(re-inlining the transcript)");
    }
    // Reached without a session, with an unusable name or after the flag was refused. The third
    // argument, the session to pass, is empty, while the name itself still goes in as the fourth.
    const TurnRequest request = prepared(TurnRequest::agent(system, cwd, std::nullopt, optional_text(session),
                                                            settings_.stream, transcript_prompt(messages)));
    return run_turn(request, on_event);
}

Result<provider::AgentReply> TavrinProvider::respond(const skill::SkillRef& skill, provider::Transcript transcript,
                                                     std::optional<std::string_view> session)
{
    // The null callback makes an empty function, which replay_actions tests for before it calls.
    return agent_turn(skill.instructions, skill.path, transcript, session, nullptr);
}

Result<provider::AgentReply> TavrinProvider::respond_with_events(const skill::SkillRef& skill,
                                                                 provider::Transcript transcript,
                                                                 std::optional<std::string_view> session,
                                                                 const provider::ToolEventCallback& on_event)
{
    return agent_turn(skill.instructions, skill.path, transcript, session, provider::tool_event_adapter(on_event));
}

Result<provider::AgentReply> TavrinProvider::respond_observed(const skill::SkillRef& skill,
                                                              provider::Transcript transcript,
                                                              std::optional<std::string_view> session,
                                                              const provider::ActionEventCallback& on_event)
{
    return agent_turn(skill.instructions, skill.path, transcript, session, on_event);
}

// --- the judge side's turns

Result<JudgeContext> TavrinProvider::judge_context(const std::optional<std::string>& cwd)
{
    // The namespace is spelled out because the member of the same name would hide the free
    // function.
    return tavrin::judge_context(settings_.judge_config, cwd, settings_.events, warn_);
}

Result<report::ParsedRun> TavrinProvider::judge_side_run(std::string_view side, Party party,
                                                         const std::string& prompt,
                                                         const std::optional<std::string>& session,
                                                         const std::optional<std::string>& cwd,
                                                         const std::optional<JudgeContext>& context)
{
    TurnRequest request;
    // A context brings its own config files and its choice on events. Without one, the configured
    // judge file is used alone and the request's events setting keeps its default.
    if (context) {
        request.config_files = context->config_files;
        request.events = context->record_events;
    } else if (settings_.judge_config) {
        request.config_files = {*settings_.judge_config};
    }
    request.mock_harness = settings_.mock_harness;
    request.prompt = prompt;
    request.cwd = cwd;
    request.session = session;
    // Without a history session the request gets no history name, but the labels below are set
    // either way.
    if (const auto& history = *history_session_.read()) {
        request.history_name = party_history_name(*history, party);
    }
    request.history_labels = labels(party == Party::user ? LabelRole::supervisor : LabelRole::judge, turn_);
    return run_collected(side, request);
}

Result<report::ParsedRun> TavrinProvider::judge_side_turn(std::string_view side, Party party, std::string prompt,
                                                          std::optional<std::string> session,
                                                          std::optional<std::string> cwd, bool control,
                                                          const std::optional<JudgeContext>& context)
{
    *current_posture_.write() = context ? context->posture : std::nullopt;

    // Empty means that a run without a session is still to be made, either because none was tried
    // or because the flag was refused.
    std::optional<Result<report::ParsedRun>> result;
    if (session && passable_session(*session, "")) {
        if (control) {
            warn_control_unavailable(supervisor_side_);
        }
        result = judge_side_run(side, party, prompt, session, cwd, context);
        // The outer test guards the error access: a successful result has no error to look at.
        if (!*result && rejects_session_flag(result->error())) {
            warn_("quorvel: warning \u2014 the judge harness does not support --session; retrying without it");
            result.reset();
        }
    }
    if (!result) {
        // The prompt is the same as in the first attempt; unlike the agent's turn, nothing is
        // re-inlined for the missing session.
        result = judge_side_run(side, party, prompt, std::nullopt, cwd, context);
    }
    // Cleared only after both attempts, so a retry is recorded with the posture too, and the
    // agent's next run is not.
    current_posture_.write()->reset();

    // Judge runs of other sides, failed ones and those without a context leave the pending data
    // alone.
    if (*result && side == "supervisor" && context) {
        auto pending = judge_run_.write();
        // The posture is replaced but events are added: supervisor turns with 2 and 3 tool events
        // leave 5 waiting and the second turn's posture, unless they are taken in between. Events
        // with no tool form are skipped.
        pending->posture = context->posture;
        const report::RunResult* selected = (*result)->selected();
        if (context->record_events && selected != nullptr && selected->events) {
            for (const auto& event : *selected->events) {
                if (auto tool = provider::to_tool_event(event)) {
                    pending->events.push_back(std::move(*tool));
                }
            }
        }
    }
    // A value inside an optional is not moved out by a plain return, so the move is explicit and
    // spares copying the report.
    return std::move(*result);
}

}  // namespace quorvel::tavrin
