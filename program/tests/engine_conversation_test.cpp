/*
 * Drives the conversation between a worker and a supervisor against a scripted provider. A test
 * sets on_respond and on_supervise, builds a plan and lets engine::converse alternate the two
 * sides until the turn cap, a done flag, repeated no-op replies, a supervisor decision, an
 * observer stop or an error ends it. The result is read from the provider's counters and recorded
 * requests, from the entries the observer has seen, and from the outcome or error. The callbacks
 * look at those same counters during the run, so what they answer can depend on the number of the
 * call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/conversation.hpp"
#include "engine/run.hpp"
#include "engine_scripted_provider.hpp"

namespace {

using namespace engine_test;
using quorvel::engine::ConversationOutcome;
using quorvel::engine::Engine;

// Runs a plan that is expected to succeed. The engine lives only for this call, so tests that look
// at its state afterwards, or that expect an error, build their own. With no observer it passes
// false for the third argument of converse and a callback that does nothing.
ConversationOutcome converse_ok(ScriptedProvider& provider, const config::RunPlan& plan,
                                RecordingObserver* observer = nullptr)
{
    Engine engine(plan.session, plan.max_turns, plan.settle_on_noop, provider);
    const engine::RunObserver run_observer = observer ? observer->observer() : engine::RunObserver(engine::observer::noop);
    auto outcome = engine::converse(engine, plan.conversation, observer != nullptr, run_observer);
    // Uses EXPECT because ASSERT returns without a value and cannot stand in a function that
    // returns one. After a failure the caller goes on with an empty outcome, so its own checks may
    // fail as well.
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().to_string());
    return outcome ? std::move(*outcome) : ConversationOutcome{};
}

// Counts the worker turns that left a reply in the transcript. A lost turn leaves none, so this
// number can be lower than respond_calls.
std::size_t assistant_count(const ConversationOutcome& outcome)
{
    return static_cast<std::size_t>(std::count_if(outcome.transcript.begin(), outcome.transcript.end(),
                                                  [](const auto& m) { return m.role == report::Role::assistant; }));
}

TEST(ConversationLoop, TurnCapZeroStillRunsOneWorkerTurn)
{
    ScriptedProvider provider;
    // The cap does not prevent the first worker turn. It is applied once that turn is over, so 0
    // gives one reply and no question to the supervisor.
    const auto outcome = converse_ok(provider, plan(0));
    EXPECT_EQ(provider.respond_calls, 1);
    EXPECT_TRUE(provider.supervisor_requests.empty());
    EXPECT_EQ(assistant_count(outcome), 1u);
    EXPECT_FALSE(outcome.completion_reason);
    EXPECT_FALSE(outcome.settled_reason);
}

TEST(ConversationLoop, DefaultCapOfEightAsksTheSupervisorSevenTimes)
{
    ScriptedProvider provider;
    const auto outcome = converse_ok(provider, plan());
    EXPECT_EQ(provider.respond_calls, 8);
    // The supervisor is asked between worker turns only. The eighth reply reaches the cap and ends
    // the run, so the transcript closes with the worker.
    EXPECT_EQ(provider.supervisor_requests.size(), 7u);
    ASSERT_FALSE(outcome.transcript.empty());
    EXPECT_EQ(outcome.transcript.back().role, report::Role::assistant);
    EXPECT_EQ(assistant_count(outcome), 8u);
    // Each supervisor request names the turn it follows.
    for (std::size_t i = 0; i < provider.supervisor_requests.size(); ++i) {
        EXPECT_EQ(provider.supervisor_requests[i].turn, i + 1);
        EXPECT_EQ(provider.supervisor_requests[i].skill_session, "quorvel-skill");
    }
}

TEST(ConversationLoop, WithoutSimulatedUserOneTurnAndNoSupervisor)
{
    ScriptedProvider provider;
    // Even an empty reply ends the run normally here, since there is no simulated user who could
    // ask for more.
    provider.on_respond = [](auto, auto) { return reply(""); };
    const auto outcome = converse_ok(provider, plan(std::nullopt, false));
    EXPECT_EQ(provider.respond_calls, 1);
    EXPECT_TRUE(provider.supervisor_requests.empty());
    EXPECT_FALSE(outcome.settled_reason);
}

TEST(ConversationLoop, DoneFlagEndsBeforeTheOtherChecks)
{
    ScriptedProvider provider;
    provider.on_respond = [&](auto, auto) {
        auto answer = reply("done");
        // respond_calls already includes the current call, so the flag is set in the second turn.
        // The supervisor has then been asked once, after the first.
        answer.done = provider.respond_calls == 2;
        return answer;
    };
    const auto outcome = converse_ok(provider, plan(5));
    EXPECT_EQ(provider.respond_calls, 2);
    EXPECT_EQ(provider.supervisor_requests.size(), 1u);
    // Repeating "done" twice would settle, but the done flag wins.
    EXPECT_FALSE(outcome.settled_reason);
}

TEST(ConversationLoop, TwoRepeatedNoOpExchangesSettle)
{
    ScriptedProvider provider;
    // The two replies differ in case, blanks and punctuation but normalize to the same "done". The
    // run settles right after the second one, before the supervisor is asked again.
    provider.on_respond = [&](auto, auto) { return reply(provider.respond_calls == 1 ? "Done." : "  done"); };
    const auto outcome = converse_ok(provider, plan());
    EXPECT_EQ(provider.respond_calls, 2);
    EXPECT_EQ(provider.supervisor_requests.size(), 1u);
    EXPECT_EQ(outcome.settled_reason,
              "the agent and the supervisor repeated 2 no-op exchanges (no tool activity, and the same agent reply "
              "each time); settled on the work already done");
    EXPECT_FALSE(outcome.completion_reason);
}

// One script of worker replies and the number of turns it should last. A run that settles stops
// below the cap of 5, while one that does not settle uses up the cap.
struct NoOpCase {
    std::string name;
    std::vector<std::string> replies;
    bool with_tool_event;
    bool settle_on_noop;
    int expected_turns;  // worker turns before the conversation ended (cap 5)
};

TEST(ConversationLoop, NoOpRuleNeedsShortRepeatedRepliesWithoutTools)
{
    // One character over the longest reply that still counts as a no-op, which is 240.
    const std::string long_reply(241, 'x');
    // Twice as many bytes as characters, so a length check made in bytes would take this reply for
    // a long one and the run would not settle.
    std::string accented_240;  // 240 scalar values, 480 bytes
    for (int i = 0; i < 240; ++i) {
        accented_240 += "\xC3\xA9";
    }
    // Repeats must follow each other directly: "done" and "finished" in turn never settle,
    // although both words come back.
    const std::vector<NoOpCase> cases = {
        {"punctuation and case fold alike", {"done", "DONE!"}, false, true, 2},
        {"different words never settle", {"done", "finished", "done", "finished", "done"}, false, true, 5},
        {"a reply of 241 characters is not a no-op", {long_reply, long_reply, long_reply, long_reply, long_reply},
         false, true, 5},
        {"tool activity is not a no-op", {"done", "done", "done", "done", "done"}, true, true, 5},
        {"settling switched off runs to the cap", {"done", "done", "done", "done", "done"}, false, false, 5},
        {"240 two-byte characters still count as short", {accented_240, accented_240}, false, true, 2},
    };
    for (const auto& test : cases) {
        ScriptedProvider provider;
        provider.on_respond = [&](auto, auto) {
            // The counter starts at 1 inside the callback, hence the minus one. The remainder lets
            // a list of two replies serve a run that wrongly goes on to the cap, so the test fails
            // on its count and does not read past the end.
            auto answer = reply(test.replies[static_cast<std::size_t>(provider.respond_calls - 1) % test.replies.size()]);
            if (test.with_tool_event) {
                answer.events.push_back(tool_event(0));
            }
            return answer;
        };
        auto run_plan = plan(5);
        run_plan.settle_on_noop = test.settle_on_noop;
        const auto outcome = converse_ok(provider, run_plan);
        EXPECT_EQ(provider.respond_calls, test.expected_turns) << test.name;
        // Settling is the one way for these scripts to end before the cap, so a reason must be
        // present exactly when fewer than 5 turns were expected.
        EXPECT_EQ(outcome.settled_reason.has_value(), test.expected_turns < 5) << test.name;
    }
}

TEST(NormalizeReply, FoldsCaseAndSeparatorsOnly)
{
    // A run of blanks and punctuation becomes a single blank, and those at either end are dropped.
    // An apostrophe also separates, so "don't" turns into two words. Case folding reaches beyond
    // ASCII, as the accented row shows. A reply of punctuation alone gives the same empty text as
    // an empty reply.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Done.", "done"},
        {"  done  ", "done"},
        {"don't stop", "don t stop"},
        {"ÉTÉ, 42!", "été 42"},
        {"a--b__c", "a b c"},
        {"", ""},
        {"!!!", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(engine::normalize_reply(input), expected) << input;
    }
}

// Names the observation at which the observer asks to stop, and what must have happened by then.
// The expected entries end with that observation, because nothing more may be reported after it.
struct StopCase {
    std::string name;
    std::string stop_type;  // the first observation of this type answers true
    std::vector<std::string> expected_seen;
    int expected_respond_calls;
    std::size_t expected_transcript;
};

TEST(ConversationLoop, ObserverStopEndsTheConversationEarly)
{
    // The transcript has one message before the worker answers and two once its reply is in. A
    // reply is kept even when the stop came during the turn. In the last row the supervisor's
    // message has been observed but is not in the transcript, since no worker turn follows it.
    const std::vector<StopCase> cases = {
        {"at the first turn_opened", "turn_opened", {"turn_opened:1:assistant"}, 0, 1},
        {"at a live tool event", "tool", {"turn_opened:1:assistant", "tool:1"}, 1, 2},
        {"at the worker's message",
         "message",
         {"turn_opened:1:assistant", "tool:1", "action:1", "action:1", "message:1:assistant"},
         1,
         2},
        {"at the supervisor's turn_closed",
         "turn_closed:1:user",
         {"turn_opened:1:assistant", "tool:1", "action:1", "action:1", "message:1:assistant",
          "turn_closed:1:assistant", "turn_opened:1:user", "message:1:user", "turn_closed:1:user"},
         1,
         2},
    };
    for (const auto& test : cases) {
        ScriptedProvider provider;
        bool cancelled = false;
        // Plays a provider that reports two live events. A true answer from the callback is a
        // request to cancel, and the second event is then not sent. Without a stop the two events
        // lead to one tool entry and two action entries.
        provider.on_respond = [&](auto, const provider::ActionEventCallback* on_event) {
            provider::ActionEvent tool;
            tool.kind = "tool_call";
            provider::ActionEvent message;
            message.kind = "message";
            // The callback is a pointer and may be null, so it has to be checked before the call.
            if (on_event != nullptr) {
                cancelled = (*on_event)(tool) || (*on_event)(message);
            }
            return reply("worked");
        };
        RecordingObserver observer;
        observer.stop_at = [&](const report::Observation&) {
            // The entry is already in the list when stop_at is asked, so the last one describes
            // the current observation. A type matches as the whole entry or up to a colon, which
            // lets a row name a type in general or one exact entry.
            const auto& last = observer.seen.back();
            return last == test.stop_type || last.starts_with(test.stop_type + ":");
        };
        const auto outcome = converse_ok(provider, plan(), &observer);
        EXPECT_TRUE(outcome.stopped_early) << test.name;
        EXPECT_EQ(observer.seen, test.expected_seen) << test.name;
        EXPECT_EQ(provider.respond_calls, test.expected_respond_calls) << test.name;
        EXPECT_EQ(outcome.transcript.size(), test.expected_transcript) << test.name;
        // Only a stop at the tool event reaches the provider through the callback. In the first
        // row the worker is never called, and in the other two the stop comes after the events
        // were accepted.
        EXPECT_EQ(cancelled, test.stop_type == "tool") << test.name;
    }
}

TEST(ConversationLoop, ObservationsOfOneTurnComeInOrder)
{
    ScriptedProvider provider;
    provider.on_supervise = [](const auto&, auto) { return done_because("  all good "); };
    RecordingObserver observer;
    const auto outcome = converse_ok(provider, plan(), &observer);
    // No entry for a supervisor message appears, because a supervisor that says done gives no
    // instruction. The user side still opens and closes its turn, under the same number as the
    // worker turn it judges.
    const std::vector<std::string> expected = {"turn_opened:1:assistant", "message:1:assistant",
                                               "turn_closed:1:assistant", "turn_opened:1:user",
                                               "turn_closed:1:user"};
    EXPECT_EQ(observer.seen, expected);
    // A completion reason is kept as the supervisor wrote it.
    EXPECT_EQ(outcome.completion_reason, "  all good ");
}

// Pairs the run records left by a worker turn with the harness and model that its closing
// observation should name. Both are empty when the records do not show a worker candidate that
// ran.
struct AttributionCase {
    std::string name;
    std::vector<provider::FinishedRunRecord> added;  // the runs the worker's turn records
    std::optional<std::string> harness;
    std::optional<std::string> model;
};

TEST(ConversationLoop, WorkerTurnClosesWithTheHarnessThatRan)
{
    // Leaves the model empty unless given, since a candidate may run without naming one.
    auto candidate = [](std::string harness, bool ran, std::optional<std::string> model = std::nullopt) {
        report::CandidateAttempt attempt;
        attempt.harness_id = std::move(harness);
        attempt.ran = ran;
        attempt.model = std::move(model);
        return attempt;
    };
    auto run = [](report::TelemetryRole role, std::vector<report::CandidateAttempt> candidates) {
        provider::FinishedRunRecord record;
        record.role = role;
        record.candidates = std::move(candidates);
        return record;
    };
    const auto agent = report::TelemetryRole::agent;
    // Within a record, the first candidate marked as run is chosen, so one that did not run is
    // passed over and a later one is ignored. Between records, the newest of the worker's own
    // wins. Its missing model stays missing and is not filled in from the older record.
    const std::vector<AttributionCase> cases = {
        {"the first candidate that ran",
         {run(agent, {candidate("codex", false), candidate("claude", true, "opus"), candidate("qwen", true, "max")})},
         "claude",
         "opus"},
        {"the newest of several worker runs",
         {run(agent, {candidate("codex", true, "o3")}), run(agent, {candidate("goose", true)})},
         "goose",
         std::nullopt},
        {"no candidate ran", {run(agent, {candidate("codex", false)})}, std::nullopt, std::nullopt},
        {"a judge-side run is not the worker's",
         {run(report::TelemetryRole::judge, {candidate("claude", true, "opus")})},
         std::nullopt,
         std::nullopt},
        {"no run recorded", {}, std::nullopt, std::nullopt},
    };
    for (const auto& test : cases) {
        ScriptedProvider provider;
        provider.on_respond = [&](auto, auto) {
            // The records are added while the turn is in progress, so they belong to this turn
            // when the engine closes it.
            provider.records.insert(provider.records.end(), test.added.begin(), test.added.end());
            auto answer = reply("worked");
            answer.usage = usage(12);
            return answer;
        };
        // Filled by the observer below and read after converse returns, so both must be declared
        // outside the callback.
        std::vector<report::ObservationTurnClosed> closed;
        report::Usage closed_usage;
        const engine::RunObserver observer = [&](const report::Observation& observation) {
            if (const auto* turn_closed = std::get_if<report::ObservationTurnClosed>(&observation)) {
                closed.push_back(*turn_closed);
                // A missing usage becomes an empty one, which does not equal the expected value
                // and so fails the check at the end.
                closed_usage = turn_closed->usage ? *turn_closed->usage : report::Usage{};
            }
            // False lets the conversation go on; true would end it early.
            return false;
        };
        Engine engine("quorvel", 8, true, provider);
        const auto run_plan = plan(std::nullopt, false);
        ASSERT_TRUE(engine::converse(engine, run_plan.conversation, true, observer)) << test.name;
        // Must stop the test if it fails, because the checks that follow read the first element.
        ASSERT_EQ(closed.size(), 1u) << test.name;
        EXPECT_EQ(closed[0].harness, test.harness) << test.name;
        EXPECT_EQ(closed[0].model, test.model) << test.name;
        EXPECT_EQ(closed_usage, usage(12)) << test.name;
    }
}

// One supervisor decision and the ending it leads to. A row fills either the completion or the
// settled text, never both, and the test compares both so that the other is proved empty.
struct DecisionCase {
    std::string name;
    provider::SupervisorDecision decision;
    std::optional<std::string> completion;
    std::optional<std::string> settled;
};

TEST(SupervisorPhase, EachDecisionEndsTheConversationItsWay)
{
    // These sentences are compared word for word, so a change of wording in the engine has to be
    // made here as well.
    const std::string no_instruction =
        "the supervisor judged the work incomplete but gave no next instruction, even asked again; settled on the "
        "work already done";
    const std::string unparseable_prefix = "the supervisor's answer did not parse as a decision (";
    const std::string unparseable_suffix = "), even asked again; settled on the work already done";
    // Only the reason of a done decision is kept with its outer blanks. In the other endings the
    // supervisor's words are trimmed and added in brackets, and blank words add no brackets at
    // all.
    const std::vector<DecisionCase> cases = {
        {"done keeps its reason untrimmed", provider::SupervisorDone{" ok "}, " ok ", std::nullopt},
        {"no instruction with a blank reason", provider::SupervisorNoInstruction{" \n "}, std::nullopt,
         no_instruction},
        {"no instruction with a reason", provider::SupervisorNoInstruction{"  two words\t"}, std::nullopt,
         no_instruction + " (supervisor's reason: two words)"},
        {"unparseable with a blank answer", provider::SupervisorUnparseable{"bad json", "  "}, std::nullopt,
         unparseable_prefix + "bad json" + unparseable_suffix},
        {"unparseable with an answer", provider::SupervisorUnparseable{"bad json", " maybe "}, std::nullopt,
         unparseable_prefix + "bad json" + unparseable_suffix + " (supervisor's last answer: maybe)"},
    };
    for (const auto& test : cases) {
        ScriptedProvider provider;
        provider.on_supervise = [&](const auto&, auto) { return SupervisorReply{std::nullopt, test.decision}; };
        const auto outcome = converse_ok(provider, plan());
        EXPECT_EQ(outcome.completion_reason, test.completion) << test.name;
        EXPECT_EQ(outcome.settled_reason, test.settled) << test.name;
        // None of these decisions gives the worker another turn.
        EXPECT_EQ(provider.respond_calls, 1) << test.name;
    }
}

TEST(SupervisorPhase, PanelObservationsPrecedeASupervisorError)
{
    ScriptedProvider provider;
    // One judge has decided and carries a tool event with its decision, while a second judge has a
    // tool event but no decision yet.
    report::JudgeDecision decision;
    decision.judge = "a";
    decision.kind = "command";
    decision.decision = report::Decision::continue_;
    decision.events.push_back(tool_event(3));
    provider.on_supervise = [&](const auto&, auto) -> provider::Result<SupervisorReply> {
        // Both lists are filled just before the error is returned, so the engine has to collect
        // them even though the supervisor call failed.
        provider.pending_decisions = {decision};
        provider.pending_groups = {provider::JudgeEventGroup{"b", {tool_event(1)}}};
        return std::unexpected(ProviderError::unclassified("tavrin:judge", "boom"));
    };
    RecordingObserver observer;
    // Built here because the engine is examined after the run and an error is expected, neither of
    // which converse_ok allows.
    Engine engine("quorvel", 8, true, provider);
    const auto run_plan = plan();
    const auto outcome = engine::converse(engine, run_plan.conversation, true, observer.observer());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().to_string(), "provider error (tavrin:judge): boom");
    // Needs at least three entries, which the worker's turn and the panel together provide. The
    // two tool entries read the same, so the check fixes that they come before the decision, but
    // not which judge comes first.
    const std::vector<std::string> tail(observer.seen.end() - 3, observer.seen.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"judge_tool:1", "judge_tool:1", "judge_decided:1"}));
    // The judged turn stays recorded in the engine although converse returned an error.
    ASSERT_EQ(engine.judged_turns.read()->size(), 1u);
}

TEST(FailureHandoff, LostTurnKeepsItsTurnNumber)
{
    ScriptedProvider provider;
    // A failed worker turn can be handed to the supervisor only when the provider is
    // command-backed and the error has a kind. This test meets both conditions, and the tests
    // further down take them away one at a time.
    provider.command_backed = true;
    provider.on_respond = [&](auto, auto) -> provider::Result<AgentReply> {
        if (provider.respond_calls == 1) {
            return std::unexpected(
                ProviderError::with_kind("command", "timed out", provider::ProviderErrorKind::timeout));
        }
        return reply("worked");
    };
    provider.on_supervise = [&](const auto&, auto) {
        // The request is recorded before the callback runs, so the size is 1 during the first
        // question.
        return provider.supervisor_requests.size() == 1 ? continue_with("try again") : done_because("fine");
    };
    RecordingObserver observer;
    const auto outcome = converse_ok(provider, plan(), &observer);
    ASSERT_EQ(provider.supervisor_requests.size(), 2u);
    // The lost turn carries the name of the error's kind and no harness, because no run was
    // recorded. The extra brackets are needed: the preprocessor would split the macro argument at
    // the comma inside the braces.
    EXPECT_EQ(provider.supervisor_requests[0].outcome, (report::TurnOutcome{report::TurnLost{"timeout", std::nullopt}}));
    EXPECT_EQ(provider.supervisor_requests[0].turn, 1u);
    EXPECT_EQ(provider.supervisor_requests[1].outcome, report::TurnOutcome{report::TurnTaken{}});
    // Still 1, since a lost turn does not use up a number and the retry takes its place.
    EXPECT_EQ(provider.supervisor_requests[1].turn, 1u);
    // The handoff emits nothing; both worker turns open as turn 1.
    EXPECT_EQ(std::count(observer.seen.begin(), observer.seen.end(), "turn_opened:1:assistant"), 2);
    EXPECT_EQ(outcome.completion_reason, "fine");
}

TEST(FailureHandoff, LostTurnNamesTheCandidateThatRan)
{
    ScriptedProvider provider;
    provider.command_backed = true;
    provider.on_respond = [&](auto, auto) -> provider::Result<AgentReply> {
        // Leaves a record of the failed run, from which the engine can tell which candidate was at
        // work.
        provider::FinishedRunRecord record;
        report::CandidateAttempt first;
        first.harness_id = "claude";
        first.status = "failed";
        first.failure_kind = "rate-limit";
        report::CandidateAttempt second;
        second.harness_id = "codex";
        second.status = "skipped";
        // The skipped candidate stands first, so choosing by position would give the wrong name.
        // The mark on the second one decides.
        record.candidates = {second, first};
        record.candidates[1].ran = true;
        provider.records.push_back(record);
        return std::unexpected(ProviderError::with_kind("command", "slow down", provider::ProviderErrorKind::rate_limit));
    };
    provider.on_supervise = [](const auto&, auto) { return done_because("stop"); };
    converse_ok(provider, plan());
    ASSERT_EQ(provider.supervisor_requests.size(), 1u);
    EXPECT_EQ(provider.supervisor_requests[0].outcome,
              (report::TurnOutcome{report::TurnLost{"rate-limit", std::string("claude")}}));
}

// A failure that must not be handed over, with the conditions that decide it. Each row breaks one
// of them and leaves the others as the handoff needs them.
struct HandoffRefusedCase {
    std::string name;
    bool command_backed;
    ProviderError error;
    bool with_user;
};

TEST(FailureHandoff, EndsWithTheWorkerErrorWhenItCannotHandOver)
{
    const auto classified = ProviderError::with_kind("command", "down", provider::ProviderErrorKind::overloaded);
    // The third row shows that invalid input is refused like an error without a kind. In the last
    // row there is no supervisor side that could receive the failure.
    const std::vector<HandoffRefusedCase> cases = {
        {"provider not command-backed", false, classified, true},
        {"error without a kind", true, ProviderError::unclassified("command", "down"), true},
        {"invalid input", true, ProviderError::invalid("bad"), true},
        {"no simulated user", true, classified, false},
    };
    for (const auto& test : cases) {
        ScriptedProvider provider;
        provider.command_backed = test.command_backed;
        provider.on_respond = [&](auto, auto) -> provider::Result<AgentReply> { return std::unexpected(test.error); };
        Engine engine("quorvel", 8, true, provider);
        const auto run_plan = plan(std::nullopt, test.with_user);
        const auto outcome = engine::converse(engine, run_plan.conversation, false, engine::observer::noop);
        ASSERT_FALSE(outcome.has_value()) << test.name;
        // The error comes back equal to the one the worker gave, with nothing wrapped around it.
        EXPECT_EQ(outcome.error(), test.error) << test.name;
        EXPECT_TRUE(provider.supervisor_requests.empty()) << test.name;
    }
}

TEST(FailureHandoff, LostTurnsInARowAreBoundedByTheTurnCap)
{
    // A supervisor that always answers "continue" to a worker that always
    // fails: the lost turn that reaches the cap ends the run with its error
    // and is not handed over.
    for (const std::uint32_t cap : {1u, 2u, 3u}) {
        ScriptedProvider provider;
        provider.command_backed = true;
        const auto failure = ProviderError::with_kind("command", "down", provider::ProviderErrorKind::overloaded);
        provider.on_respond = [&](auto, auto) -> provider::Result<AgentReply> { return std::unexpected(failure); };
        // The engine is built with 8, yet the counts below follow the cap in the plan's
        // conversation.
        Engine engine("quorvel", 8, true, provider);
        const auto run_plan = plan(cap);
        const auto outcome = engine::converse(engine, run_plan.conversation, false, engine::observer::noop);
        ASSERT_FALSE(outcome.has_value()) << "cap " << cap;
        EXPECT_EQ(outcome.error(), failure) << "cap " << cap;
        EXPECT_EQ(provider.respond_calls, static_cast<int>(cap)) << "cap " << cap;
        // The last lost turn is not handed over. With a cap of 3 the worker is called three times
        // and the supervisor is asked after the first two.
        EXPECT_EQ(provider.supervisor_requests.size(), cap - 1) << "cap " << cap;
    }
}

TEST(FailureHandoff, ATakenTurnStartsTheCountOfLostTurnsAgain)
{
    // Lost and taken turns take turns: never two lost turns in a row, so a
    // cap of 2 is reached by the taken turns alone.
    ScriptedProvider provider;
    provider.command_backed = true;
    provider.on_respond = [&](auto, auto) -> provider::Result<AgentReply> {
        // Odd calls fail and even calls answer, so the order is lost, taken, lost, taken.
        if (provider.respond_calls % 2 == 1) {
            return std::unexpected(ProviderError::with_kind("command", "down", provider::ProviderErrorKind::overloaded));
        }
        return reply("worked");
    };
    const auto outcome = converse_ok(provider, plan(2));
    // Two taken turns reach the cap, and each had one lost turn before it. Without the fresh
    // count, the second loss at call 3 would reach the cap of 2 and end the run with an error.
    EXPECT_EQ(provider.respond_calls, 4);
    EXPECT_EQ(assistant_count(outcome), 2u);
    EXPECT_FALSE(outcome.completion_reason);
}

TEST(FailureHandoff, ATurnCancelledByTheObserverIsNotHandedOver)
{
    ScriptedProvider provider;
    provider.command_backed = true;
    provider.on_respond = [](auto, const provider::ActionEventCallback* on_event) -> provider::Result<AgentReply> {
        provider::ActionEvent tool;
        tool.kind = "tool_call";
        // When the observer stops the run, the provider gives up with an error of its own. That
        // error has a kind and the provider is command-backed, so the stop has to be noticed
        // before a handoff is considered.
        if (on_event != nullptr && (*on_event)(tool)) {
            return std::unexpected(
                ProviderError::with_kind("command", "cancelled", provider::ProviderErrorKind::cancelled));
        }
        return reply("worked");
    };
    RecordingObserver observer;
    // Selects the observation by its position in the variant, which the expected entries show to
    // be the tool event. Reordering the alternatives of Observation would make this stop somewhere
    // else.
    observer.stop_at = [](const report::Observation& o) { return o.index() == 1; };
    const auto outcome = converse_ok(provider, plan(), &observer);
    // A stop asked for by the observer counts as a normal ending, so converse_ok succeeds although
    // the provider returned an error.
    EXPECT_TRUE(outcome.stopped_early);
    EXPECT_TRUE(provider.supervisor_requests.empty());
    EXPECT_EQ(observer.seen, (std::vector<std::string>{"turn_opened:1:assistant", "tool:1"}));
}

TEST(FailureHandoff, UnusableSupervisorAnswerEndsWithTheWorkerError)
{
    ScriptedProvider provider;
    provider.command_backed = true;
    const auto failure = ProviderError::with_kind("command", "down", provider::ProviderErrorKind::auth);
    provider.on_respond = [&](auto, auto) -> provider::Result<AgentReply> { return std::unexpected(failure); };
    provider.on_supervise = [](const auto&, auto) {
        // The same decision after a taken turn settles the run with a reason. After a lost turn it
        // gives no way to go on, so the worker's error is returned instead.
        return SupervisorReply{std::nullopt, provider::SupervisorNoInstruction{"hm"}};
    };
    Engine engine("quorvel", 8, true, provider);
    const auto run_plan = plan();
    const auto outcome = engine::converse(engine, run_plan.conversation, false, engine::observer::noop);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), failure);
}

}  // namespace
