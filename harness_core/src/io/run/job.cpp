/*
 * Runs one pool job to its final outcome: launch, read the output, decide on a retry, relaunch.
 * The pool calls the closure from `job_body`, which hands each position to `run_job` together with
 * the shared `JobRetryState`. Two kinds of retry take turns in one loop: an overloaded server
 * repeats the request after a pause, and a non-conforming answer is sent back with its errors.
 * Each has its own counter and limit, and a stop request ends the loop before the next retry is
 * considered.
 */
#include "io/run/job.hpp"

#include <algorithm>
#include <thread>

#include "domain/harness/invariant.hpp"
#include "domain/structured/structured_output.hpp"
#include "io/runner/launch.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::io::run {
namespace {

using domain::events::Status;

// A non-zero exit still counts: its output can be judged, unlike that of a run with any other
// status.
bool exited(Status status)
{
    return status == Status::ok || status == Status::nonzero;
}

bool retries_overload(JobBodyKind kind)
{
    return kind == JobBodyKind::wave || kind == JobBodyKind::chain;
}

// Everything but the arguments and standard input is copied from the first launch, so a retry runs
// under the same remaining settings.
runner::LaunchSpec relaunch_of(const runner::LaunchSpec& job, std::vector<std::string> argv,
                               std::optional<std::string> stdin_text)
{
    runner::LaunchSpec next = job;
    next.argv = std::move(argv);
    next.stdin_bytes = std::move(stdin_text);
    return next;
}

}  // namespace

// The counter arrays are sized from the member through `this->`, because the parameter of the same
// name has already been moved from. That relies on `plan_index` being declared before them.
// `plans` and `schema` are only borrowed and must outlive the state.
JobRetryState::JobRetryState(JobBodyKind kind, std::span<const InvocationPlan> plans,
                             std::vector<std::size_t> plan_index, const domain::structured::CompiledSchema* schema,
                             std::uint32_t schema_max_retries, std::uint32_t server_overloaded_max_retries)
    : kind(kind),
      plans(plans),
      plan_index(std::move(plan_index)),
      schema(schema),
      schema_max_retries(schema_max_retries),
      server_overloaded_max_retries(server_overloaded_max_retries),
      overload_retries(std::make_unique<std::atomic<std::uint32_t>[]>(this->plan_index.size())),
      schema_retries(std::make_unique<std::atomic<std::uint32_t>[]>(this->plan_index.size()))
{
}

const InvocationPlan& JobRetryState::plan_at(std::size_t position) const
{
    // Both steps of the lookup are checked: the position into `plan_index`, then the index found
    // there into `plans`.
    if (position >= plan_index.size() || plan_index[position] >= plans.size()) {
        domain::harness::broken_invariant("a pool job has no plan");
    }
    return plans[plan_index[position]];
}

std::chrono::milliseconds overload_pause(std::uint32_t retries_made)
{
    // Retries made 0, 1, 2, 3 give 100, 200, 400 and 800 ms; 4 would give 1600 and is cut to 1000.
    // Capping the shift at 31 keeps it below the width of the 64-bit value for large counts.
    const std::uint64_t pause = std::uint64_t{100} << std::min<std::uint32_t>(retries_made, 31);
    return std::chrono::milliseconds(std::min<std::uint64_t>(pause, 1000));
}

bool overloaded_without_work(const runner::ProcessRun& run, const runner::OutputFindings& read)
{
    if (!exited(run.status)) {
        return false;
    }
    if (!read.event_signal || read.event_signal->kind != domain::signals::FailureKind::server_overloaded) {
        return false;
    }
    // A count that is absent or reported as zero is no sign of work; one positive token count or
    // cost is enough to rule the retry out.
    if (read.usage) {
        const auto& usage = read.usage->usage;
        for (const auto& count : {usage.input_tokens, usage.output_tokens, usage.cache_read_tokens,
                                  usage.cache_write_tokens}) {
            if (count && *count > 0) {
                return false;
            }
        }
        if (usage.cost_usd && *usage.cost_usd > 0) {
            return false;
        }
    }
    if (read.events) {
        // A tool call may already have had effects, and repeating the request could cause them
        // twice.
        for (const auto& event : read.events->events) {
            if (event.kind == "tool_call" || event.kind == "tool_result") {
                return false;
            }
        }
    }
    return !read.text || read.text->text.empty();
}

std::optional<std::pair<std::vector<std::string>, std::optional<std::string>>> schema_retry(
    const InvocationPlan& plan, const domain::structured::CompiledSchema& schema, std::uint32_t attempt,
    std::uint32_t max, const runner::ProcessRun& run, const runner::OutputFindings& read)
{
    if (!exited(run.status)) {
        return std::nullopt;
    }
    if (read.deferral) {
        return std::nullopt;
    }
    const auto& text = read.text;
    auto outcome = domain::structured::extract(schema, plan.descriptor->native_structured_output,
                                               text ? std::string_view(text->text) : std::string_view(),
                                               run.stdout_text);
    // `attempt` counts from 1, so a `max` of 2 lets attempts 1 and 2 through and stops at 3, and a
    // `max` of 0 allows none.
    if (outcome.valid() || max < attempt) {
        return std::nullopt;
    }
    RetryFeedback feedback;
    // Without extracted answer text the trimmed raw output is quoted, so the harness still sees
    // what it is being corrected on.
    feedback.previous_response = text && !text->text.empty()
                                     ? text->text
                                     : std::string(platform::text::trim_white_space(run.stdout_text));
    feedback.errors = std::move(outcome.errors);
    Invocation next = build_invocation(plan, &schema, &feedback);
    return std::pair{std::move(next.argv), std::move(next.stdin_text)};
}

runner::JobOutcome run_job(const runner::LaunchSpec& job, std::size_t position,
                           const runner::LaunchContext& context, JobRetryState& state)
{
    // Looked up first because it also checks `position`, which indexes the two counter arrays
    // below unchecked.
    const InvocationPlan& plan = state.plan_at(position);
    auto& overloads = state.overload_retries[position];
    auto& schema_tries = state.schema_retries[position];
    const runner::OutputShape shape = runner::output_shape(*plan.descriptor, plan.output_format);
    runner::JobOutcome outcome{runner::launch_harness(job, context), 1};
    // Read once, for the retry tests here and for the job's result.
    outcome.findings = runner::read_output(shape, outcome.run);

    // Starts from the original `job` every time, not from the previous retry. Run and findings are
    // replaced together, so the tests in the loop judge the same launch.
    auto relaunch = [&](std::vector<std::string> argv, std::optional<std::string> stdin_text) {
        const runner::LaunchSpec next = relaunch_of(job, std::move(argv), std::move(stdin_text));
        outcome.run = runner::launch_harness(next, context);
        outcome.findings = runner::read_output(shape, outcome.run);
        ++outcome.attempts;
    };

    while (!stop_requested(context.cancel)) {
        const bool overload_kind = retries_overload(state.kind);
        if (overload_kind) {
            const std::uint32_t made = overloads.load();
            const bool overloaded = overloaded_without_work(outcome.run, *outcome.findings);
            // With a limit of 2, retries follow pauses of 100 and 200 ms; a third overloaded run
            // finds `made` at 2 and falls to the break below, after three launches.
            if (overloaded && made < state.server_overloaded_max_retries) {
                std::this_thread::sleep_for(overload_pause(made));
                Invocation again = build_invocation(plan, state.schema, nullptr);
                overloads.fetch_add(1);
                relaunch(std::move(again.argv), std::move(again.stdin_text));
                continue;
            }
            // An overloaded run holds no answer to correct, so it must not go on to use up a
            // schema retry.
            if (overloaded) {
                break;
            }
        }
        if (state.schema == nullptr) {
            break;
        }
        // The batch bodies make no other retries, so the launches made so
        // far number the next attempt just as the counter does.
        const std::uint32_t made = overload_kind ? schema_tries.load() : outcome.attempts - 1;
        auto retry =
            schema_retry(plan, *state.schema, made + 1, state.schema_max_retries, outcome.run, *outcome.findings);
        if (!retry) {
            break;
        }
        // Counted only once a retry is certain, so `made` stays the number of corrections sent.
        schema_tries.fetch_add(1);
        relaunch(std::move(retry->first), std::move(retry->second));
    }
    return outcome;
}

runner::JobBody job_body(const runner::LaunchContext& context, JobRetryState& state)
{
    // Both captures are references: the context and the state must outlive the returned body.
    return [&context, &state](const runner::LaunchSpec& job, std::size_t position) {
        return run_job(job, position, context, state);
    };
}

}  // namespace tavrin_core::io::run
