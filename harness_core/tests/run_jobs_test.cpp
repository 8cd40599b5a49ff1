/*
 * Exercises how jobs are scheduled, how a plan becomes a command line, and when a job is launched
 * again. The pool tests replace the job body with a recorder that starts no process and check
 * bounds, order and cancellation. The invocation test changes plans step by step and looks at the
 * resulting prompt, arguments and standard input. The job body tests run a small shell script
 * posing as codex, which writes its launches and prompts to files, so the attempts reported can be
 * compared with what really ran.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/structured/structured_output.hpp"
#include "io/run/invocation.hpp"
#include "io/run/job.hpp"
#include "io/runner/pool.hpp"
#include "run_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using tavrin_core::domain::config::OutputFormat;
using tavrin_core::domain::config::PermissionMode;
using tavrin_core::domain::events::Status;
using tavrin_core::io::run::build_invocation;
using tavrin_core::io::run::CancelToken;
using tavrin_core::io::run::InvocationPlan;
using tavrin_core::io::run::JobBodyKind;
using tavrin_core::io::run::JobRetryState;
using tavrin_core::io::run::PromptDelivery;
using tavrin_core::io::run::RetryFeedback;
using tavrin_core::io::runner::JobOutcome;
using tavrin_core::io::runner::LaunchContext;
using tavrin_core::io::runner::LaunchSpec;
namespace run = tavrin_core::io::run;
namespace runner = tavrin_core::io::runner;
using run_test::plan_for;

// Gives every job a program name with its own number, so an outcome can be traced back to the job
// that produced it.
std::vector<LaunchSpec> specs(std::size_t count)
{
    std::vector<LaunchSpec> jobs;
    for (std::size_t i = 0; i < count; ++i) {
        jobs.push_back(LaunchSpec{.argv = {"prog-" + std::to_string(i)}});
    }
    return jobs;
}

// Runs the pool with a body that records how many bodies ran at once.
struct Concurrency {
    // Atomic because the pool may call the body from several threads at once.
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> calls{0};

    // The returned body holds a pointer to this object, so the object must outlive the pool's run.
    runner::JobBody body()
    {
        return [this](const LaunchSpec& job, std::size_t position) {
            ++calls;
            const int now = ++running;
            int seen = peak.load();
            // Raises the peak to at least now. When another thread changes it first, the failed
            // exchange loads the current value into seen and the condition is tested again; the
            // loop ends once the peak is high enough, so a larger value is never overwritten.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            // Earlier jobs take longer, so jobs running side by side finish
            // in reverse order and the outcomes' order shows the slots.
            std::this_thread::sleep_for(10ms * (5 - std::min<std::size_t>(position, 4)));
            --running;
            runner::JobOutcome outcome;
            outcome.run.stdout_text = job.argv.front() + "@" + std::to_string(position);
            outcome.attempts = 1;
            return outcome;
        };
    }
};

TEST(WorkerPool, WorkersAreBoundedAndOutcomesKeepJobOrder)
{
    struct Case {
        std::size_t jobs, limit;
        int max_peak;
    };
    // The columns are jobs, limit and highest allowed peak. A limit of 0 still runs all three
    // jobs, one at a time, and a limit of 8 with two jobs cannot exceed two.
    const Case cases[] = {{0, 4, 0}, {3, 0, 1}, {3, 1, 1}, {2, 8, 2}, {5, 2, 2}};
    for (const auto& c : cases) {
        Concurrency seen;
        const auto jobs = specs(c.jobs);
        const auto outcomes = runner::run_pool(jobs, c.limit, LaunchContext{}, seen.body());
        // Must stop the test on a mismatch, as the loop below indexes the outcomes by job number.
        ASSERT_EQ(outcomes.size(), c.jobs) << c.jobs << "/" << c.limit;
        for (std::size_t i = 0; i < c.jobs; ++i) {
            EXPECT_EQ(outcomes[i].run.stdout_text, "prog-" + std::to_string(i) + "@" + std::to_string(i));
        }
        // An upper bound only: the scheduler may never let the workers overlap, so asking for an
        // exact peak would make the test unsteady.
        EXPECT_LE(seen.peak.load(), c.max_peak) << c.jobs << "/" << c.limit;
        EXPECT_EQ(seen.calls.load(), static_cast<int>(c.jobs));
    }
}

TEST(WorkerPool, ACancelledRunStartsNoJob)
{
    CancelToken token;
    // Cancelled before the pool starts, so no job can slip through. Each job still gets an
    // outcome, with zero attempts and no exit code.
    token.cancel();
    Concurrency seen;
    const auto outcomes = runner::run_pool(specs(3), 2, LaunchContext{.cancel = token}, seen.body());
    EXPECT_EQ(seen.calls.load(), 0);
    ASSERT_EQ(outcomes.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(outcomes[i].attempts, 0U);
        EXPECT_EQ(outcomes[i].run.status, Status::cancelled);
        EXPECT_FALSE(outcomes[i].run.exit_code);
        EXPECT_EQ(outcomes[i].run.error,
                  "`prog-" + std::to_string(i) +
                      "` was cancelled: tavrin terminated it and its descendants before it finished. Suggestion: re-run when the work should complete");
    }
}

// The two plans are changed in place and carry over from one step to the next, so the order of the
// steps matters: codex stays in bypass mode for everything after the prefix check.
TEST(Invocation, PrefixSchemaAndDeliveryShapeTheCommandLine)
{
    auto schema = tavrin_core::domain::structured::compile_schema(R"({"type":"object"})");
    ASSERT_TRUE(schema);

    // codex gives plan mode a prompt prefix; other modes keep the prompt.
    InvocationPlan codex = plan_for("codex", "codex", "fix it");
    codex.permission_mode = PermissionMode::plan;
    const auto planned = build_invocation(codex, nullptr, nullptr);
    EXPECT_TRUE(planned.prompt.starts_with("PLAN MODE: "));
    EXPECT_TRUE(planned.prompt.ends_with(" fix it"));
    codex.permission_mode = PermissionMode::bypass;
    EXPECT_EQ(build_invocation(codex, nullptr, nullptr).prompt, "fix it");
    EXPECT_EQ(build_invocation(codex, nullptr, nullptr).argv.back(), "fix it");

    // Without native support the instructions follow, then the feedback.
    const RetryFeedback feedback{"not json", {"no JSON value could be extracted from the response"}};
    const auto asked = build_invocation(codex, &*schema, &feedback);
    EXPECT_TRUE(asked.prompt.starts_with("fix it You must respond with a single JSON value"));
    EXPECT_NE(asked.prompt.find("JSON Schema: {\"type\":\"object\"} "), std::string::npos);
    EXPECT_NE(asked.prompt.find("not json"), std::string::npos);
    // Feedback without a schema is ignored.
    EXPECT_EQ(build_invocation(codex, nullptr, &feedback).prompt, "fix it");

    // A native schema travels as an option, not in the prompt.
    InvocationPlan claude = plan_for("claude-code", "claude", "fix it");
    claude.schema_native = true;
    const auto native = build_invocation(claude, &*schema, nullptr);
    EXPECT_EQ(native.prompt, "fix it");
    bool carries_schema = false;
    for (const auto& arg : native.argv) {
        // Looks for the schema as one whole argument, wherever it stands, so the test does not
        // depend on the option's name or position.
        carries_schema = carries_schema || arg == R"({"type":"object"})";
    }
    EXPECT_TRUE(carries_schema);

    // Standard input: a harness without a system option gets the system
    // text first, an empty one adds nothing.
    codex.prompt_delivery = PromptDelivery::standard_input;
    codex.system = "be brief";
    EXPECT_EQ(build_invocation(codex, nullptr, nullptr).stdin_text, "be brief\n\nfix it");
    codex.system = "";
    EXPECT_EQ(build_invocation(codex, nullptr, nullptr).stdin_text, "fix it");
    claude.prompt_delivery = PromptDelivery::standard_input;
    claude.system = "be brief";
    EXPECT_EQ(build_invocation(claude, nullptr, nullptr).stdin_text, "fix it");
    claude.prompt_delivery = PromptDelivery::argument;
    EXPECT_FALSE(build_invocation(claude, nullptr, nullptr).stdin_text);

    // Streamed: the returned prompt carries the folded system text.
    codex.prompt_delivery = PromptDelivery::streamed;
    codex.system = "be brief";
    EXPECT_EQ(build_invocation(codex, nullptr, nullptr).prompt, "be brief\n\nfix it");
}

TEST(JobBodies, OverloadPausesDoubleUpToASecond)
{
    // The pause is 100 ms times two to the power r, capped at one second: r = 3 gives 800 ms, and
    // r = 4 would give 1600 and is cut to 1000.
    const std::chrono::milliseconds expected[] = {100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
    for (std::uint32_t r = 0; r < 6; ++r) {
        EXPECT_EQ(run::overload_pause(r), expected[r]) << r;
    }
    // Doubling 200 times overflows any built-in integer, so the cap has to hold without the full
    // product being computed.
    EXPECT_EQ(run::overload_pause(200), 1000ms);
}

constexpr std::string_view overloaded_line =
    R"({"method":"error","params":{"error":{"codexErrorInfo":"serverOverloaded"}}})";

// A fake codex that counts its launches in `count`, logs its last argument
// and prints `output` (a printf format).
std::filesystem::path counting_harness(const config_test::ScratchDir& dir, std::string_view output)
{
    // The output is an argument to printf, not its format, so percent signs and backslashes print
    // as they are. It stands in single quotes, so it must not contain one.
    return run_test::script(dir, "codex",
                            "echo x >> \"$(dirname \"$0\")/count\"\n"
                            "for a in \"$@\"; do last=\"$a\"; done\n"
                            "printf '%s\\n' \"$last\" >> \"$(dirname \"$0\")/prompts\"\n"
                            "printf '%s\\n' '" + std::string(output) + "'");
}

JobOutcome run_one(const InvocationPlan& plan, JobBodyKind kind, const tavrin_core::domain::structured::CompiledSchema* schema,
                   std::uint32_t schema_max, std::uint32_t overload_max)
{
    std::vector<InvocationPlan> plans{plan};
    JobRetryState state(kind, plans, {0}, schema, schema_max, overload_max);
    // Built without feedback, as for a first launch; later prompts come from run_job.
    const auto invocation = build_invocation(plan, schema, nullptr);
    const LaunchSpec job{.argv = invocation.argv, .stdin_bytes = invocation.stdin_text};
    const LaunchContext context{};
    return run::run_job(job, 0, context, state);
}

TEST(JobBodies, AnOverloadWithoutWorkIsRetriedUpToTheLimit)
{
    struct Case {
        const char* name;
        std::string output;
        JobBodyKind kind;
        std::uint32_t max;
        std::uint32_t launches;
    };
    const std::string with_usage = R"({"type":"turn.completed","usage":{"input_tokens":5,"output_tokens":1}})";
    // The limit counts retries, not launches: a limit of 2 gives three launches. Reported token
    // usage, or a fan_out job, ends it after one.
    const Case cases[] = {
        {"two retries", std::string(overloaded_line), JobBodyKind::wave, 2, 3},
        {"no retries allowed", std::string(overloaded_line), JobBodyKind::chain, 0, 1},
        {"usage counts as work", std::string(overloaded_line) + "\n" + with_usage, JobBodyKind::wave, 2, 1},
        {"batch jobs are never retried", std::string(overloaded_line), JobBodyKind::fan_out, 2, 1},
    };
    for (const auto& c : cases) {
        // A new directory for each case, so the count file starts empty.
        config_test::ScratchDir dir;
        const auto program = counting_harness(dir, c.output);
        InvocationPlan plan = plan_for("codex", program.string(), "go");
        const auto start = std::chrono::steady_clock::now();
        const auto outcome = run_one(plan, c.kind, nullptr, 2, c.max);
        EXPECT_EQ(outcome.attempts, c.launches) << c.name;
        EXPECT_EQ(run_test::lines_of(dir.path() / "count").size(), c.launches) << c.name;
        if (c.launches == 3) {
            // Pauses of 100 ms and 200 ms came between the launches.
            EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << c.name;
        }
    }
}

TEST(JobBodies, ANonConformingAnswerIsAskedAgainWithTheErrors)
{
    auto schema = tavrin_core::domain::structured::compile_schema(R"({"type":"object","required":["ok"]})");
    ASSERT_TRUE(schema);
    struct Case {
        const char* name;
        std::string output;
        std::uint32_t max;
        std::uint32_t launches;
    };
    // The agent's text is itself JSON inside a JSON string. {"no":1} parses but lacks the required
    // "ok", so it is asked again until the limit of 2 is used up.
    const Case cases[] = {
        {"never conforms", R"({"type":"item.completed","item":{"id":"i","type":"agent_message","text":"{\"no\":1}"}})", 2, 3},
        {"conforms", R"({"type":"item.completed","item":{"id":"i","type":"agent_message","text":"{\"ok\":1}"}})", 2, 1},
        {"no retries", R"({"type":"item.completed","item":{"id":"i","type":"agent_message","text":"plain"}})", 0, 1},
    };
    for (const auto& c : cases) {
        config_test::ScratchDir dir;
        const auto program = counting_harness(dir, c.output);
        const auto outcome = run_one(plan_for("codex", program.string(), "go"), JobBodyKind::wave, &*schema, c.max, 2);
        EXPECT_EQ(outcome.attempts, c.launches) << c.name;
        // One line per launch holds only while the prompt has no line feed of its own.
        const auto prompts = run_test::lines_of(dir.path() / "prompts");
        ASSERT_EQ(prompts.size(), c.launches) << c.name;
        EXPECT_EQ(prompts.front().find("previous response"), std::string::npos) << c.name;
        for (std::size_t i = 1; i < prompts.size(); ++i) {
            // The retry text follows the schema instructions.
            EXPECT_GT(prompts[i].size(), prompts.front().size()) << c.name;
            // A retry extends the first prompt instead of replacing it, so the task and the schema
            // are sent again.
            EXPECT_TRUE(prompts[i].starts_with(prompts.front())) << c.name;
        }
    }
}

TEST(JobBodies, FailedLaunchesAreNotRetried)
{
    auto schema = tavrin_core::domain::structured::compile_schema(R"({"type":"object"})");
    ASSERT_TRUE(schema);
    InvocationPlan plan = plan_for("codex", "tavrin-test-no-such-harness", "go");
    // Both limits allow two retries, so the single attempt is due to the failed launch and not to
    // a limit.
    const auto outcome = run_one(plan, JobBodyKind::chain, &*schema, 2, 2);
    EXPECT_EQ(outcome.run.status, Status::spawn_error);
    EXPECT_EQ(outcome.attempts, 1U);
}

}  // namespace
