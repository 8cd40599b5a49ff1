/*
 * Runs whole plans against a scripted provider and checks the resulting outcome or failure. A run
 * holds the conversation, then judges the optional done_when check, then the evals in plan order,
 * and can ask for a closing assessment. The provider's callbacks supply the answers and its
 * recorded queries show what was asked and in which order. One test instead calls the entry point
 * that builds the provider from the plan, to see that step fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/run.hpp"
#include "engine_scripted_provider.hpp"

namespace {

using namespace engine_test;
using quorvel::engine::RunFailure;
using quorvel::engine::RunOutcome;

// Unwraps a run that is expected to succeed. It uses EXPECT because gtest's ASSERT macros need a
// function returning void. After a failure the caller gets a default RunOutcome, so its later
// checks fail on values instead of reading an empty result.
RunOutcome run_ok(ScriptedProvider& provider, const config::RunPlan& plan, engine::RunOptions options = {})
{
    auto result = engine::run_with_provider(plan, provider, std::move(options));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().error.to_string());
    return result ? std::move(*result) : RunOutcome{};
}

// Builds a finished judge run whose session id can later be looked up in the telemetry.
provider::FinishedRunRecord judge_record(std::string session_id)
{
    provider::FinishedRunRecord record;
    record.role = report::TelemetryRole::judge;
    record.session_id = std::move(session_id);
    return record;
}

// An eval whose judge fails ends the run, yet the failure still carries the telemetry gathered up
// to that point.
TEST(EngineRun, SecondOfThreeFailingEvalsStopsBeforeTheThird)
{
    ScriptedProvider provider;
    provider.on_judge = [&](const provider::JudgeQuery& query) -> provider::Result<report::JudgeVerdict> {
        // Recorded before the error is returned, so the failing judge's session appears in the
        // telemetry next to the successful one.
        provider.records.push_back(judge_record("judge-" + query.criterion));
        if (query.criterion == "second") {
            return std::unexpected(ProviderError::unclassified("tavrin:judge", "evidence tool retry limit exhausted"));
        }
        return verdict(true);
    };
    auto run_plan = plan(1);
    // The plan sets no done_when here, so the first judge query belongs to the first eval and
    // "second" is at index 1.
    run_plan.evals = {{"first", std::nullopt}, {"second", std::nullopt}, {"third", std::nullopt}};
    const auto result = engine::run_with_provider(run_plan, provider);
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(provider.judge_queries.size(), 2u);
    EXPECT_EQ(provider.judge_queries[1].criterion, "second");
    const RunFailure& failure = result.error();
    // The text is built in layers: the run stage, the error kind with its source, then the
    // provider's message.
    EXPECT_EQ(failure.error.to_string(), "run failed: provider error (tavrin:judge): evidence tool retry limit exhausted");
    // Must be an ASSERT, since the next line dereferences the telemetry.
    ASSERT_TRUE(failure.telemetry);
    EXPECT_EQ(failure.telemetry->judge.session_ids, (std::vector<std::string>{"judge-first", "judge-second"}));
}

// One row of the table: the plan's settings, the scripted answers and the two figures expected
// from them.
struct CompletionCase {
    std::string name;
    bool with_user;
    std::optional<std::string> done_when;
    // Empty in the rows without a done_when, where no judge is asked.
    std::optional<report::JudgeValue> check_answer;
    int worker_turns_before_done;  // the supervisor says done after this many turns
    std::uint32_t cap;
    bool stop_early;
    bool completed;
    bool hit_max_turns;
};

// With a check, completion needs a boolean true, even on the last allowed turn: done at turn 3 of
// 3 is both completed and at the cap. Without a check, a supervisor finishing at turn 2 of 2
// counts as capped and not completed, while finishing at turn 1 of 3 completes. A plan without a
// user doesn't report the cap.
TEST(EngineRun, CompletionFiguresFollowTheCheckTheCapAndTheEnding)
{
    const auto yes = report::JudgeValue::boolean(true);
    // A number is no yes, however high, so this answer must leave the run uncompleted.
    const auto number = *report::JudgeValue::number(9.0);
    const std::vector<CompletionCase> cases = {
        {"check satisfied", true, "it works", yes, 1, 3, false, true, false},
        {"check answered with a number is not satisfied", true, "it works", number, 1, 3, false, false, false},
        {"check satisfied on the cap still hits it", true, "it works", yes, 3, 3, false, true, true},
        {"no check, cap used up, supervisor done", true, std::nullopt, std::nullopt, 2, 2, false, false, true},
        {"no check, supervisor done before the cap", true, std::nullopt, std::nullopt, 1, 3, false, true, false},
        {"no user and no check", false, std::nullopt, std::nullopt, 1, 1, false, true, false},
        {"no user never hits the cap", false, "it works", yes, 1, 1, false, true, false},
        {"stopped early is never completed", true, "it works", yes, 1, 3, true, false, false},
    };
    for (const auto& test : cases) {
        ScriptedProvider provider;
        provider.on_supervise = [&](const auto& request, auto) {
            // The cast avoids comparing a signed with an unsigned value. A row with 3 continues at
            // turns 1 and 2 and says done at turn 3.
            return request.turn >= static_cast<std::uint64_t>(test.worker_turns_before_done) ? done_because("done")
                                                                                             : continue_with("more");
        };
        provider.on_judge = [&](const auto&) {
            return report::JudgeVerdict{test.check_answer.value_or(report::JudgeValue::boolean(false)), "r",
                                        std::nullopt};
        };
        auto run_plan = plan(test.cap, test.with_user);
        run_plan.max_turns = test.cap;
        run_plan.done_when = test.done_when;
        engine::RunOptions options;
        if (test.stop_early) {
            // Stops at the observation whose variant index is 3. The number is a position, so
            // reordering the variant's alternatives moves the point where this row stops.
            options.observer = [](const report::Observation& o) { return o.index() == 3; };
        }
        const auto outcome = run_ok(provider, run_plan, std::move(options));
        EXPECT_EQ(outcome.completed, test.completed) << test.name;
        EXPECT_EQ(outcome.hit_max_turns, test.hit_max_turns) << test.name;
        EXPECT_EQ(outcome.max_turns, test.cap) << test.name;
        EXPECT_EQ(outcome.done_when.has_value(), test.done_when.has_value()) << test.name;
        // The table sets no evals, so the check's verdict is the only possible one. It is present
        // in the stopped row too.
        EXPECT_EQ(outcome.report.verdicts.size(), test.done_when ? 1u : 0u) << test.name;
    }
}

// Each eval gets an answer of the wrong type, which shows how mismatches are scored as well as the
// order of judging.
TEST(EngineRun, EvalsAreJudgedInOrderAfterTheCheck)
{
    ScriptedProvider provider;
    provider.on_supervise = [](const auto&, auto) { return done_because("done"); };
    provider.on_judge = [](const provider::JudgeQuery& query) {
        // The types are swapped on purpose: numeric questions get a boolean, the others a number.
        if (query.kind == report::JudgeKind::numeric) {
            return report::JudgeVerdict{report::JudgeValue::boolean(true), "not a number", std::nullopt};
        }
        return report::JudgeVerdict{*report::JudgeValue::number(1.0), "a number", std::nullopt};
    };
    auto run_plan = plan();
    run_plan.done_when = "the bug is gone";
    run_plan.evals = {{"readable", std::nullopt}, {"fast", config::NumericScale{2.0, 7.0}}};
    const auto outcome = run_ok(provider, run_plan);
    // One verdict for the check and two for the evals; the evals list further down leaves the
    // check out.
    ASSERT_EQ(outcome.report.verdicts.size(), 3u);
    EXPECT_EQ(outcome.report.verdicts[0].criterion, "the bug is gone");
    EXPECT_EQ(outcome.report.verdicts[1].criterion, "readable");
    EXPECT_EQ(outcome.report.verdicts[2].kind, report::JudgeKind::numeric);
    ASSERT_EQ(outcome.evals.size(), 2u);
    // A boolean eval answered with a number does not pass; a numeric eval
    // answered with a boolean scores the scale's minimum.
    EXPECT_EQ(outcome.evals[0].passed, false);
    EXPECT_EQ(outcome.evals[1].score, 2.0);
    ASSERT_EQ(provider.judge_queries.size(), 3u);
    // The plan's bounds must reach the judge unchanged, behind the check at index 0 and the
    // boolean eval at index 1.
    EXPECT_EQ(provider.judge_queries[2].scale, (provider::Scale{2.0, 7.0}));
    // Judges see the worker's tree and the artifacts.
    EXPECT_EQ(provider.judge_evidence[0].worktree, "/work/tree");
    EXPECT_EQ(provider.judge_evidence[0].artifacts, (std::vector<std::string>{"out.txt"}));
}

// A scale with min above max fails the run with an input error, and the empty query list shows
// that no judge was called.
TEST(EngineRun, NumericScaleRunningBackwardsIsRefusedUnasked)
{
    struct Case {
        std::string name;
        config::NumericScale scale;
        std::string expected;
    };
    // The bounds appear in plain decimal: 5.0 prints as 5, and 1e16 and 1e-7 are written out in
    // full.
    const std::vector<Case> cases = {
        {"whole bounds", {5.0, 1.0}, "numeric judge scale has min (5) greater than max (1)"},
        {"bounds never in exponent form", {1e16, 1e-7},
         "numeric judge scale has min (10000000000000000) greater than max (0.0000001)"},
    };
    for (const auto& test : cases) {
        ScriptedProvider provider;
        auto run_plan = plan(1);
        run_plan.evals = {{"fast", test.scale}};
        const auto result = engine::run_with_provider(run_plan, provider);
        ASSERT_FALSE(result.has_value()) << test.name;
        EXPECT_EQ(result.error().error.to_string(), "run failed: invalid input: " + test.expected) << test.name;
        EXPECT_TRUE(provider.judge_queries.empty()) << test.name;
    }
}

// Usage is added field by field. A field missing on one side takes the other's value, and one
// missing on both stays missing.
TEST(EngineRun, AssessmentUsageAddsToTheConversationUsage)
{
    struct Case {
        std::string name;
        std::optional<report::Usage> worker;
        std::optional<report::Usage> assessment;
        std::optional<report::Usage> expected;
    };
    const std::vector<Case> cases = {
        {"cost alone on a run without usage", std::nullopt, usage(std::nullopt, std::nullopt, 0.5), usage(std::nullopt, std::nullopt, 0.5)},
        {"cost keeps the tokens", usage(10, 3, std::nullopt),
         usage(std::nullopt, std::nullopt, 0.25), usage(10, 3, 0.25)},
        {"tokens saturate", usage(UINT64_MAX - 1, std::nullopt, std::nullopt), usage(5, std::nullopt, std::nullopt),
         usage(UINT64_MAX, std::nullopt, std::nullopt)},
        {"no assessment usage changes nothing", usage(std::nullopt, 1, std::nullopt), std::nullopt,
         usage(std::nullopt, 1, std::nullopt)},
    };
    for (const auto& test : cases) {
        ScriptedProvider provider;
        provider.on_respond = [&](auto, auto) {
            auto answer = reply("x");
            // The worker's reply carries the row's usage, which becomes the conversation's share
            // of the total.
            answer.usage = test.worker;
            return answer;
        };
        provider.on_assess = [&](std::string_view) { return provider::AssessmentReply{"fine work", test.assessment}; };
        auto run_plan = plan(1);
        run_plan.assessment = "how was it?";
        const auto outcome = run_ok(provider, run_plan);
        EXPECT_EQ(outcome.report.usage, test.expected) << test.name;
        EXPECT_EQ(outcome.report.assessment, "fine work") << test.name;
    }
}

// Stopping early cuts the conversation short but not the steps after it.
TEST(EngineRun, ObserverStopStillJudgesAndAssesses)
{
    ScriptedProvider provider;
    auto run_plan = plan();
    run_plan.done_when = "works";
    run_plan.evals = {{"clean", std::nullopt}};
    run_plan.assessment = "assess";
    engine::RunOptions options;
    // Returns true on the first observation, so the run stops before the worker is called.
    options.observer = [](const report::Observation&) { return true; };
    const auto outcome = run_ok(provider, run_plan, std::move(options));
    EXPECT_TRUE(outcome.report.stopped_early);
    EXPECT_EQ(provider.respond_calls, 0);
    // One verdict comes from the check and one from the single eval.
    EXPECT_EQ(outcome.report.verdicts.size(), 2u);
    EXPECT_EQ(outcome.report.assessment, "assessed");
    EXPECT_FALSE(outcome.completed);
}

// Uses engine::run because that entry point creates the provider itself. An empty command fails
// there, hence the "config error" prefix, no telemetry and no processes.
TEST(EngineRun, UnbuildableProviderFailsBeforeAnyConversation)
{
    auto channel = engine::notes::NoteChannel::create();
    auto run_plan = plan();
    run_plan.provider.variant = config::CommandSpec{};
    engine::RunOptions options;
    // The inbox goes into the run with the options, so a failed start must still settle the
    // channel and not leave senders waiting.
    options.inbox.emplace(channel);
    const auto result = engine::run(std::move(run_plan), std::move(options));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().error.to_string(), "config error: invalid input: provider command is empty");
    EXPECT_FALSE(result.error().telemetry);
    EXPECT_TRUE(result.error().processes.empty());
    EXPECT_EQ(channel->settled(),
              R"({"no_conversation":{"reason":"the conversation's note inbox was dropped before any turn opened"}})");
}

// For the worker and the supervisor alike, the report fills either the address or the reason it is
// unavailable, and leaves the other empty.
TEST(EngineRun, ReportCarriesControlStatesAndProcesses)
{
    ScriptedProvider provider;
    provider.agent_state = report::ControlAddress{"s", "/tmp/s", "/work"};
    // The opposite state to the worker's, so mixing up the two sides would show in the checks
    // below.
    provider.supervisor_state = provider::ControlUnavailable{"no control server"};
    report::SpawnedProcess process;
    process.program = "tavrin";
    provider.processes = {process};
    const auto outcome = run_ok(provider, plan(1));
    EXPECT_EQ(outcome.report.control, (report::ControlAddress{"s", "/tmp/s", "/work"}));
    EXPECT_FALSE(outcome.report.control_unavailable);
    EXPECT_FALSE(outcome.report.supervisor_control);
    EXPECT_EQ(outcome.report.supervisor_control_unavailable, "no control server");
    EXPECT_EQ(outcome.report.processes.size(), 1u);
    // Pins the report's schema version, so changing that number requires changing this test as
    // well.
    EXPECT_EQ(outcome.report.schema_version, 14u);
    // A provider that recorded no harness run gives no telemetry at all.
    EXPECT_FALSE(outcome.report.telemetry);
}

}  // namespace
