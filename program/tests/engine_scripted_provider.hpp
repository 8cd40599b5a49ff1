/*
 * Lets the engine tests run against a provider that answers from the test's own hooks, and keeps a
 * trace of what the engine emits. The free functions build the small report values a test needs,
 * and `plan` gives a run plan to start from. A test sets the hooks and state fields of
 * `ScriptedProvider`, hands it to the engine, and afterwards reads the recorded calls from the
 * same object. A recorded call is noted before its hook runs, so the hook finds the current call
 * already counted.
 */
#pragma once

// A provider whose answers the test scripts, and an observer that records
// what the engine emits.

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "config/run_plan.hpp"
#include "engine/observer.hpp"
#include "provider/provider.hpp"

namespace engine_test {

using namespace quorvel;
using provider::AgentReply;
using provider::ProviderError;
using provider::Result;
using provider::SupervisorReply;

inline AgentReply reply(std::string text)
{
    AgentReply answer;
    answer.message = std::move(text);
    return answer;
}

// The second member of `SupervisorContinue` stays unset here; a lint judge puts the last line of
// its report there.
inline SupervisorReply continue_with(std::string message)
{
    return SupervisorReply{std::nullopt, provider::SupervisorContinue{std::move(message), std::nullopt}};
}

inline SupervisorReply done_because(std::string reason)
{
    return SupervisorReply{std::nullopt, provider::SupervisorDone{std::move(reason)}};
}

// Wraps the bool as a boolean judgement, so it does not suit a query that asks for a number.
inline report::JudgeVerdict verdict(bool value, std::string reason = "because")
{
    return report::JudgeVerdict{report::JudgeValue::boolean(value), std::move(reason), std::nullopt};
}

// A count left out stays unset, which is not zero: a telemetry sum drops a member as soon as one
// record lacks it. `usage(3)` has 3 input tokens and neither output nor cost.
inline report::Usage usage(std::optional<std::uint64_t> input, std::optional<std::uint64_t> output = std::nullopt,
                           std::optional<double> cost = std::nullopt)
{
    report::Usage result;
    result.input_tokens = input;
    result.output_tokens = output;
    result.cost_usd = cost;
    return result;
}

// Kind and name are fixed, so events made here differ by `index` alone.
inline report::ToolEvent tool_event(std::uint64_t index)
{
    report::ToolEvent event;
    event.kind = "tool_call";
    event.name = "Read";
    event.index = index;
    return event;
}

// The plain `supervise`, `judge` and `assess`, and `play_user` too, return an `invalid` error. The
// scripted answers come from the `_with_evidence` variants and the respond calls, so an engine
// that takes the wrong variant gets a visible failure and not a quiet default.
class ScriptedProvider : public provider::Provider {
public:
    // Each hook answers one request; a missing hook answers with a default.
    std::function<Result<AgentReply>(provider::Transcript, const provider::ActionEventCallback*)> on_respond;
    // Unset, it answers "keep going" each time, so a test that wants the supervisor to finish must
    // set it and return `done_because`.
    std::function<Result<SupervisorReply>(const provider::SupervisorRequest&, provider::Transcript)> on_supervise;
    std::function<Result<report::JudgeVerdict>(const provider::JudgeQuery&)> on_judge;
    std::function<Result<provider::AssessmentReply>(std::string_view)> on_assess;

    // Separate from `kind()`, which answers `command` whatever this holds, so a test can vary it
    // alone.
    bool command_backed = false;
    std::vector<provider::FinishedRunRecord> records;
    std::vector<report::SpawnedProcess> processes;
    // Handed over once: `take_judge_decisions` moves the list out and leaves it empty, so a test
    // must fill it again for a further turn. `pending_groups` works the same way.
    std::vector<report::JudgeDecision> pending_decisions;
    std::vector<provider::JudgeEventGroup> pending_groups;
    provider::ControlState agent_state;
    provider::ControlState supervisor_state;

    // Counts `respond` and `respond_observed`; `respond_with_events` arrives here through
    // `respond`, so one request adds one.
    int respond_calls = 0;
    std::vector<provider::SupervisorRequest> supervisor_requests;
    // One entry for each supervisor request, at the same index as in `supervisor_requests`.
    std::vector<std::vector<report::Message>> supervisor_transcripts;
    std::vector<provider::JudgeQuery> judge_queries;
    std::vector<provider::EvidenceContext> judge_evidence;
    std::vector<std::string> assess_prompts;
    // Unset sessions are kept too, so a test can see when a session was set and when it was
    // cleared.
    std::vector<std::optional<provider::HistorySession>> history_sessions;
    int resets = 0;

    config::ProviderKind kind() const override { return config::ProviderKind::command; }
    bool is_command_backed() const override { return command_backed; }
    void reset_run() override { ++resets; }
    std::vector<provider::FinishedRunRecord> session_records() const override { return records; }
    std::vector<report::SpawnedProcess> spawned_processes() const override { return processes; }
    provider::ControlState agent_control() const override { return agent_state; }
    provider::ControlState supervisor_control() const override { return supervisor_state; }
    std::vector<report::JudgeDecision> take_judge_decisions() override { return std::exchange(pending_decisions, {}); }
    void set_history_session(const std::optional<provider::HistorySession>& session) override
    {
        history_sessions.push_back(session);
    }
    void set_judge_label(std::string_view) override {}
    std::optional<provider::JudgeRun> take_judge_run() override { return std::nullopt; }
    std::vector<provider::JudgeEventGroup> take_pending_events() override { return std::exchange(pending_groups, {}); }

    Result<AgentReply> respond(const skill::SkillRef&, provider::Transcript transcript,
                               std::optional<std::string_view>) override
    {
        // Raised before the answer is built, so the default text of the first call is "worked 1".
        ++respond_calls;
        return on_respond ? on_respond(transcript, nullptr) : reply("worked " + std::to_string(respond_calls));
    }
    Result<AgentReply> respond_with_events(const skill::SkillRef& skill, provider::Transcript transcript,
                                           std::optional<std::string_view> session,
                                           const provider::ToolEventCallback&) override
    {
        // The tool callback is dropped on this path, so a hook gets a null event pointer and must
        // check it before it reports events.
        return respond(skill, transcript, session);
    }
    Result<AgentReply> respond_observed(const skill::SkillRef&, provider::Transcript transcript,
                                        std::optional<std::string_view>,
                                        const provider::ActionEventCallback& on_event) override
    {
        ++respond_calls;
        // A hook may use the pointer during this call; nothing here keeps the callback alive
        // afterwards.
        return on_respond ? on_respond(transcript, &on_event) : reply("worked " + std::to_string(respond_calls));
    }
    Result<provider::UserReply> play_user(std::string_view, provider::Transcript,
                                          std::optional<std::string_view>) override
    {
        return std::unexpected(ProviderError::invalid("not scripted"));
    }
    Result<SupervisorReply> supervise(const provider::SupervisorRequest&, provider::Transcript,
                                      std::optional<std::string_view>) override
    {
        return std::unexpected(ProviderError::invalid("not scripted"));
    }
    Result<SupervisorReply> supervise_with_evidence(const provider::SupervisorRequest& request,
                                                    provider::Transcript transcript,
                                                    std::optional<std::string_view>,
                                                    const provider::EvidenceContext&) override
    {
        supervisor_requests.push_back(request);
        // Copies the messages, so the record still shows what the supervisor saw if the
        // conversation grows later.
        supervisor_transcripts.emplace_back(transcript.begin(), transcript.end());
        return on_supervise ? on_supervise(request, transcript) : continue_with("keep going");
    }
    Result<report::JudgeVerdict> judge(const provider::JudgeQuery&, provider::Transcript) override
    {
        return std::unexpected(ProviderError::invalid("not scripted"));
    }
    Result<report::JudgeVerdict> judge_with_evidence(const provider::JudgeQuery& query, provider::Transcript,
                                                     const provider::EvidenceContext& evidence) override
    {
        judge_queries.push_back(query);
        judge_evidence.push_back(evidence);
        return on_judge ? on_judge(query) : verdict(true);
    }
    Result<provider::AssessmentReply> assess(std::string_view, provider::Transcript) override
    {
        return std::unexpected(ProviderError::invalid("not scripted"));
    }
    Result<provider::AssessmentReply> assess_with_evidence(std::string_view prompt, provider::Transcript,
                                                           const provider::EvidenceContext&) override
    {
        assess_prompts.emplace_back(prompt);
        return on_assess ? on_assess(prompt) : provider::AssessmentReply{"assessed", std::nullopt};
    }
    void install_spawn_hook(const std::shared_ptr<spawn::SpawnHook>&) override {}
};

// A run plan with a simulated user (unless `with_user` is false).
inline config::RunPlan plan(std::optional<std::uint32_t> max_turns = std::nullopt, bool with_user = true)
{
    config::RunPlan plan;
    plan.session = "quorvel";
    plan.conversation.skill = skill::SkillRef{"agent", "/work/tree", "be useful"};
    plan.conversation.task = "fix the bug";
    // `max_turns` lives in the user settings: `plan(3)` gives a user with the value 3, while
    // `plan(3, false)` has no user and the 3 goes unused.
    if (with_user) {
        plan.conversation.user = config::UserSettings{"a tester", {"out.txt"}, std::nullopt, max_turns};
    }
    plan.provider.variant = config::CommandSpec{{"scripted"}};
    return plan;
}

// The type word of an observation, as the journal writes it.
inline std::string observation_type(const report::Observation& observation)
{
    // The order must follow the alternatives of `report::Observation`, because the variant's index
    // picks the word.
    static const char* const names[] = {"turn_opened", "tool",          "action",    "message",    "turn_closed",
                                        "turn_failed", "judge_decided", "judge_tool"};
    // Catches an alternative added or removed without a change to the list, but not two that swap
    // places.
    static_assert(std::size(names) == std::variant_size_v<report::Observation>);
    return names[observation.index()];
}

// Records "type:turn" (and the role where there is one) for each
// observation, and answers true to the first that `stop_at` matches.
struct RecordingObserver {
    std::vector<std::string> seen;
    std::function<bool(const report::Observation&)> stop_at;

    // The returned function holds `this`, so the recorder must outlive it and stay in place while
    // the engine can still call it.
    engine::RunObserver observer()
    {
        return [this](const report::Observation& observation) {
            std::string entry = observation_type(observation);
            // Each alternative needs a `turn` for this to compile, while `role` is looked up at
            // compile time and may be missing. For turn 2 the entry ends in ":2:user" with the
            // user's role and in ":2" without a role.
            std::visit(
                [&entry](const auto& value) {
                    entry += ':' + std::to_string(value.turn);
                    if constexpr (requires { value.role; }) {
                        entry += value.role == report::Role::user ? ":user" : ":assistant";
                    }
                },
                observation);
            // Recorded before `stop_at` is asked, so the observation it matches is in `seen` as
            // well. An unset `stop_at` gives false.
            seen.push_back(entry);
            return stop_at && stop_at(observation);
        };
    }
};

}  // namespace engine_test
