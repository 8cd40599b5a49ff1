/*
 * Checks how a run combines several launches: how jobs are grouped into waves, when one candidate
 * gives way to the next, what verdict a whole chain gets, and how a batch reuses the session of
 * its first prompt. The early tests feed hand-made results from `result` straight to the decision
 * functions, so they start no process. The last two launch shell scripts in place of the harness
 * programs and judge the outcome by the parsed results or by the command lines a script recorded.
 * Each test builds its own data, so their order does not matter.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/signals/failure_kind.hpp"
#include "io/run/run_modes.hpp"
#include "run_test_support.hpp"

namespace {

using tavrin_core::domain::events::Status;
using tavrin_core::domain::history::RunWork;
using tavrin_core::domain::signals::FailureKind;
using tavrin_core::io::run::CandidateEntry;
using tavrin_core::io::run::FallbackReport;
using tavrin_core::io::run::FallThroughReason;
using tavrin_core::io::run::InvocationPlan;
using tavrin_core::io::run::JobEntry;
using tavrin_core::io::run::RunResult;
using tavrin_core::io::run::Wave;
using tavrin_core::io::runner::LaunchContext;
using tavrin_core::io::runner::LaunchSpec;
namespace run = tavrin_core::io::run;

// The flag puts job 0 in a wave of its own and the rest together in a second one; without it the
// jobs share one wave. Zero jobs give no wave at all rather than an empty one, and a single job
// gives `{{0}}` either way, so there is no empty second wave to handle.
TEST(RunModes, WavesPutEveryJobInExactlyOneWave)
{
    EXPECT_TRUE(run::plan_waves(false, 0).empty());
    EXPECT_TRUE(run::plan_waves(true, 0).empty());
    EXPECT_EQ(run::plan_waves(false, 1), (std::vector<Wave>{{0}}));
    EXPECT_EQ(run::plan_waves(true, 1), (std::vector<Wave>{{0}}));
    EXPECT_EQ(run::plan_waves(false, 5), (std::vector<Wave>{{0, 1, 2, 3, 4}}));
    EXPECT_EQ(run::plan_waves(true, 5), (std::vector<Wave>{{0}, {1, 2, 3, 4}}));
}

// Builds a finalized result in which only the inputs of the fallback decision vary. The fixed
// "codex" and "why" reappear in the candidate table's checks on `ran` and `detail`, so changing
// them here breaks those.
RunResult result(Status status, std::optional<FailureKind> kind, bool work = false)
{
    RunResult r;
    r.harness = "codex";
    r.harness_id = "codex";
    r.status = status;
    r.failure_kind = kind;
    r.error = "why";
    if (work) {
        // Output tokens stand for work done: with them, a lost session stops the chain instead of
        // falling through.
        r.usage.output_tokens = 3;
    }
    return RunResult::finalize(r);
}

TEST(RunModes, ACandidateFallsThroughOnlyForTheTableReasons)
{
    struct Case {
        const char* name;
        RunResult result;
        bool multi_model;
        std::optional<FallThroughReason> reason;  // none: the chain stops here
    };
    // Status can outrank the failure kind: a skip with `rate_limit` counts as not installed, a
    // spawn error with `quota` stays a spawn error, and a timeout with `auth` stops the chain. A
    // lost session falls through on a nonzero exit without work, and a missing model only when
    // several models are in play.
    const Case cases[] = {
        {"not installed", result(Status::skipped, std::nullopt), false, FallThroughReason::not_installed},
        {"no credentials", result(Status::skipped, FailureKind::auth), false, FallThroughReason::auth},
        {"skipped rate limit", result(Status::skipped, FailureKind::rate_limit), false, FallThroughReason::not_installed},
        {"spawn error", result(Status::spawn_error, FailureKind::quota), false, FallThroughReason::spawn_error},
        {"auth on ok", result(Status::ok, FailureKind::auth), false, FallThroughReason::auth},
        {"session lost on nonzero", result(Status::nonzero, FailureKind::session_not_found), false,
         FallThroughReason::session_not_found},
        {"session lost on ok ran", result(Status::ok, FailureKind::session_not_found), false, std::nullopt},
        {"session lost after work", result(Status::nonzero, FailureKind::session_not_found, true), false, std::nullopt},
        {"model missing, one model", result(Status::nonzero, FailureKind::model_not_found), false, std::nullopt},
        {"model missing, several", result(Status::nonzero, FailureKind::model_not_found), true,
         FallThroughReason::model_not_found},
        {"overloaded", result(Status::ok, FailureKind::server_overloaded), false, FallThroughReason::server_overloaded},
        {"timeout ran", result(Status::timeout, FailureKind::auth), false, std::nullopt},
        {"cancelled ran", result(Status::cancelled, std::nullopt), false, std::nullopt},
        {"deferred tool ran", result(Status::nonzero, FailureKind::tool_deferred), false, std::nullopt},
        {"plain failure ran", result(Status::nonzero, std::nullopt), false, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh report per case, since entries from earlier cases would break the size check of
        // one.
        FallbackReport report;
        const bool goes_on = run::record_candidate(report, c.result, c.multi_model);
        EXPECT_EQ(goes_on, c.reason.has_value()) << c.name;
        if (c.reason) {
            ASSERT_EQ(report.fell_through.size(), 1U) << c.name;
            EXPECT_EQ(report.fell_through[0].reason, *c.reason) << c.name;
            EXPECT_EQ(report.fell_through[0].detail, "why") << c.name;
            EXPECT_FALSE(report.ran) << c.name;
        } else {
            EXPECT_EQ(report.ran, "codex") << c.name;
        }
    }
    // Nonzero with no output tokens: the chain stops here, and the report also has to record that
    // nothing was achieved.
    FallbackReport idle;
    run::record_candidate(idle, result(Status::nonzero, std::nullopt), false);
    EXPECT_TRUE(idle.stopped_without_work);
}

TEST(RunModes, TheChainVerdictRestsOnTheLastResult)
{
    // A chain without a single result counts as failed.
    EXPECT_TRUE(run::chain_failed({}, false));
    // An earlier skip does not spoil a final ok; in the reverse case below, an earlier ok does not
    // rescue a final nonzero.
    const std::vector<RunResult> fine{result(Status::skipped, std::nullopt), result(Status::ok, std::nullopt)};
    EXPECT_FALSE(run::chain_failed(fine, true));
    const std::vector<RunResult> failed{result(Status::ok, std::nullopt), result(Status::nonzero, std::nullopt)};
    EXPECT_TRUE(run::chain_failed(failed, true));
    auto invalid = result(Status::ok, std::nullopt);
    // A failed schema check makes the chain fail although the status is still ok.
    invalid.schema_valid = false;
    EXPECT_TRUE(run::chain_failed(std::vector<RunResult>{invalid}, true));
}

TEST(RunModes, TheChainRunsTheNextCandidateAfterOneThatIsNotInstalled)
{
    config_test::ScratchDir dir;
    const auto codex = run_test::script(
        dir, "codex", R"(printf '%s\n' '{"type":"turn.completed","usage":{"input_tokens":5,"output_tokens":1}}')");
    std::vector<InvocationPlan> plans{run_test::plan_for("codex", codex.string())};
    std::vector<LaunchSpec> jobs{LaunchSpec{.argv = {codex.string(), "exec"}}};
    RunResult missing = result(Status::skipped, std::nullopt);
    missing.harness = missing.harness_id = "claude-code";
    // A candidate is either a ready-made result, here the skip, or a job to launch. Both job
    // entries use index 0, which selects the one element of `jobs` and `plans`.
    std::vector<CandidateEntry> entries{
        missing,
        JobEntry{.program = codex.string(), .descriptor = plans[0].descriptor, .job = 0,
                 .output_format = plans[0].output_format},
        JobEntry{.program = codex.string(), .descriptor = plans[0].descriptor, .job = 0,
                 .output_format = plans[0].output_format},
    };
    // One identity per entry, in the same order; the third tells the variant apart from plain
    // codex.
    const std::vector<std::string> identities{"claude-code", "codex", "codex:fast"};
    const auto chain = run::run_fallback_chain(entries, jobs, plans, {}, false, nullptr, identities, LaunchContext{});
    // Two results from three entries: the skip and the first codex run. The chain stopped there,
    // so the `codex:fast` entry left no trace.
    ASSERT_EQ(chain.results.size(), 2U);
    EXPECT_EQ(chain.results[1].status, Status::ok);
    EXPECT_EQ(chain.results[1].usage.output_tokens, 1U);
    EXPECT_EQ(chain.fallback.ran, "codex");
    ASSERT_EQ(chain.fallback.fell_through.size(), 1U);
    EXPECT_EQ(chain.fallback.fell_through[0].harness, "claude-code");
    EXPECT_EQ(chain.fallback.fell_through[0].reason, FallThroughReason::not_installed);
    EXPECT_EQ(chain.history.size(), 2U);
}

TEST(RunModes, TheBatchWarmUpForksTheLaterPromptsFromItsSession)
{
    // The second pass covers a first reply without a session id, where the later prompts have
    // nothing to resume and must run as ordinary prompts.
    for (const bool exposes_session : {true, false}) {
        config_test::ScratchDir dir;
        const std::string line = exposes_session
                                     ? R"({"type":"result","result":"done","session_id":"sess-1"})"
                                     : R"({"type":"result","result":"done"})";
        // The script appends its arguments as one line to a file beside itself, then prints the
        // reply. The scratch directory is new in each pass, so lines from the previous pass cannot
        // be counted.
        const auto claude = run_test::script(
            dir, "claude", "printf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/argv\"\nprintf '%s\\n' '" + line + "'");
        std::vector<InvocationPlan> plans;
        std::vector<LaunchSpec> jobs;
        for (const char* prompt : {"one", "two", "three"}) {
            auto plan = run_test::plan_for("claude-code", claude.string(), prompt);
            plan.system = "sys";
            // The arguments are built before the plan is moved away, and without a session. A
            // `--resume` seen later must therefore have been added during the warm-up run.
            jobs.push_back(LaunchSpec{.argv = run::build_invocation(plan, nullptr, nullptr).argv});
            plans.push_back(std::move(plan));
        }
        const auto outcomes = run::run_batch_warmup(jobs, plans, {}, 4, LaunchContext{});
        ASSERT_EQ(outcomes.size(), 3U);
        for (const auto& outcome : outcomes) {
            EXPECT_EQ(outcome.attempts, 1U);
        }
        const auto argv = run_test::lines_of(dir.path() / "argv");
        ASSERT_EQ(argv.size(), 3U);
        EXPECT_EQ(argv[0].find("--resume"), std::string::npos);
        // Counting matches instead of checking fixed positions keeps the test independent of the
        // order in which the two later prompts write their lines.
        std::size_t forked = 0;
        for (std::size_t i = 1; i < argv.size(); ++i) {
            forked += argv[i].find("--resume sess-1") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(forked, exposes_session ? 2U : 0U);
        // The caller's plans are changed in place: a forked prompt gains the session to resume and
        // drops its system prompt, while without a session "sys" stays.
        EXPECT_EQ(plans[1].resume.has_value(), exposes_session);
        EXPECT_EQ(plans[1].system.has_value(), !exposes_session);
    }
}

}  // namespace
