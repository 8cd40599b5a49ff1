/*
 * Launches harness jobs in three shapes: waves that run one after another, a fallback chain that
 * stops at the first candidate counted as having run, and a batch whose first job runs alone so
 * the others can fork its session. Each shape hands its launches to runner::run_pool with a
 * JobRetryState built from the plan indices of that pool and the retry limits. Pool positions are
 * mapped back to job indices here, so jobs and plans must share one numbering.
 */
#include "io/run/run_modes.hpp"

#include <cstdio>
#include <optional>

#include "domain/events/session_id.hpp"
#include "domain/harness/invariant.hpp"
#include "io/run/job.hpp"

namespace tavrin_core::io::run {
namespace {

using domain::events::Status;
using domain::signals::FailureKind;

// The reason a candidate that showed no work falls through, or nothing when
// it counts as having run.
std::optional<FallThroughReason> fall_through_reason(const RunResult& result, bool multi_model)
{
    using R = FallThroughReason;
    switch (result.status) {
        case Status::spawn_error:
            return R::spawn_error;
        case Status::skipped:
            // A skipped candidate falls through either way; without an auth failure it is reported
            // as not installed.
            return result.failure_kind == FailureKind::auth ? R::auth : R::not_installed;
        case Status::timeout:
        case Status::cancelled:
        case Status::planned:
            // These end the chain even when no work was shown: a candidate that timed out is not
            // replaced by the next one.
            return std::nullopt;
        case Status::ok:
        case Status::nonzero:
            break;
    }
    // A nonzero exit with no classified failure counts as having run, so the chain stops there.
    if (!result.failure_kind) {
        return std::nullopt;
    }
    // Auth, rate limit, quota and overload fall through even on status ok; the kinds that test
    // this flag need a nonzero exit as well.
    const bool nonzero = result.status == Status::nonzero;
    switch (*result.failure_kind) {
        case FailureKind::auth: return R::auth;
        case FailureKind::rate_limit: return R::rate_limit;
        case FailureKind::quota: return R::quota;
        case FailureKind::server_overloaded: return R::server_overloaded;
        case FailureKind::model_not_found:
            // A missing model moves the chain on only in a multi-model run; otherwise it stops at
            // this candidate.
            return nonzero && multi_model ? std::optional(R::model_not_found) : std::nullopt;
        case FailureKind::session_not_found: return nonzero ? std::optional(R::session_not_found) : std::nullopt;
        case FailureKind::untrusted_directory: return nonzero ? std::optional(R::untrusted_directory) : std::nullopt;
        case FailureKind::input_too_large: return nonzero ? std::optional(R::input_too_large) : std::nullopt;
        case FailureKind::model_mismatch: return nonzero ? std::optional(R::model_mismatch) : std::nullopt;
        case FailureKind::tool_deferred: return std::nullopt;
    }
    return std::nullopt;
}

runner::JobOutcome single_outcome(std::vector<runner::JobOutcome> outcomes, std::string_view invariant)
{
    if (outcomes.size() != 1) {
        domain::harness::broken_invariant(invariant);
    }
    return std::move(outcomes.front());
}

}  // namespace

// With three jobs, a warm-up gives the waves {0} and {1, 2}, and no warm-up gives {0, 1, 2}.
std::vector<Wave> plan_waves(bool warm_up, std::size_t jobs)
{
    if (jobs == 0) {
        return {};
    }
    Wave all;
    for (std::size_t i = 0; i < jobs; ++i) {
        all.push_back(i);
    }
    // A lone job must not be split, as the second wave would be empty.
    if (!warm_up || jobs == 1) {
        return {std::move(all)};
    }
    return {Wave{0}, Wave(all.begin() + 1, all.end())};
}

// The waves together must name every job once; outcomes come back in job order, whatever the order
// of the waves.
std::vector<runner::JobOutcome> run_waves(std::span<const runner::LaunchSpec> jobs,
                                          std::span<const InvocationPlan> plans, const RetryLimits& limits,
                                          std::size_t limit, std::span<const Wave> waves,
                                          const runner::LaunchContext& context)
{
    // Empty optionals mark jobs that no wave has filled, which the final loop checks for.
    std::vector<std::optional<runner::JobOutcome>> slots(jobs.size());
    for (const Wave& wave : waves) {
        std::vector<runner::LaunchSpec> copies;
        copies.reserve(wave.size());
        for (const std::size_t index : wave) {
            if (index >= jobs.size()) {
                domain::harness::broken_invariant("every job is scheduled into exactly one wave");
            }
            copies.push_back(jobs[index]);
        }
        // The state is new for each wave and takes the wave itself as its list of plan indices.
        JobRetryState state(JobBodyKind::wave, plans, wave, limits.schema, limits.schema_max_retries,
                            limits.server_overloaded_max_retries);
        auto outcomes = runner::run_pool(copies, limit, context, job_body(context, state));
        for (std::size_t p = 0; p < outcomes.size(); ++p) {
            // A position in the pool is not a job index: for the wave {1, 2}, outcome 0 belongs in
            // slot 1.
            slots[wave[p]] = std::move(outcomes[p]);
        }
    }
    std::vector<runner::JobOutcome> result;
    result.reserve(slots.size());
    for (auto& slot : slots) {
        if (!slot) {
            domain::harness::broken_invariant("every job is scheduled into exactly one wave");
        }
        result.push_back(std::move(*slot));
    }
    return result;
}

// Returns true when the chain should try the next candidate.
bool record_candidate(FallbackReport& report, const RunResult& result, bool multi_model)
{
    // A failure that came after some work never falls through, whatever its kind.
    const auto reason = result.shows_no_work() ? fall_through_reason(result, multi_model) : std::nullopt;
    if (!reason) {
        report.ran = result.harness;
        report.stopped_without_work = result.work == domain::history::RunWork::none;
        return false;
    }
    report.fell_through.push_back(FallThrough{result.harness, *reason, result.error});
    return true;
}

RunResult result_of(const JobEntry& entry, const runner::LaunchSpec& job, runner::JobOutcome&& outcome,
                    const domain::structured::CompiledSchema* schema)
{
    // Only the run is moved out of the outcome; its attempts and findings are still read in the
    // same call, with null standing for no findings.
    return RunResult::from_output(*entry.descriptor, entry.program, job.argv, entry.output_format,
                                  std::move(outcome.run), schema, outcome.attempts, entry.prompt, entry.model,
                                  outcome.findings ? &*outcome.findings : nullptr);
}

// Results and history pointers grow together, one of each per candidate reached, so equal indices
// belong together.
ChainOutcome run_fallback_chain(std::span<const CandidateEntry> entries, std::span<const runner::LaunchSpec> jobs,
                                std::span<const InvocationPlan> plans, const RetryLimits& limits, bool multi_model,
                                const history::HistoryWriter* history, std::span<const std::string> identities,
                                const runner::LaunchContext& context)
{
    ChainOutcome chain;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        HistoryPointer pointer;
        if (history != nullptr) {
            if (i >= identities.size()) {
                domain::harness::broken_invariant("every candidate has an identity");
            }
            // The pointer line is written before the candidate runs, and candidates after the stop
            // get none.
            pointer = history->append_pointer_line(identities[i]);
        }
        RunResult result;
        // A candidate that already has its result is recorded without a launch.
        if (const auto* decided = std::get_if<RunResult>(&entries[i])) {
            result = *decided;
        } else {
            const auto& entry = std::get<JobEntry>(entries[i]);
            if (entry.job >= jobs.size()) {
                domain::harness::broken_invariant("one job, one outcome");
            }
            // The job index can differ from i, since decided candidates have no job: a decided
            // entry followed by a job entry may use job 0 at i = 1.
            JobRetryState state(JobBodyKind::chain, plans, {entry.job}, limits.schema, limits.schema_max_retries,
                                limits.server_overloaded_max_retries);
            auto outcome = single_outcome(
                runner::run_pool(jobs.subspan(entry.job, 1), 1, context, job_body(context, state)),
                "one job, one outcome");
            result = result_of(entry, jobs[entry.job], std::move(outcome), limits.schema);
        }
        // This has to come before the move below, because it reads the result.
        const bool goes_on = record_candidate(chain.fallback, result, multi_model);
        chain.results.push_back(std::move(result));
        chain.history.push_back(pointer);
        if (!goes_on) {
            break;
        }
    }
    return chain;
}

bool chain_failed(std::span<const RunResult> results, bool ran)
{
    if (!ran) {
        return true;
    }
    if (results.empty()) {
        domain::harness::broken_invariant("a harness ran, so there is a result");
    }
    // The chain breaks at the candidate that ran, so the last result is the one that decides.
    const RunResult& last = results.back();
    // An ok status still fails if a failure kind is set, while skipped or planned alone does not.
    return last.schema_valid == false || last.status == Status::nonzero || last.status == Status::timeout ||
           last.status == Status::cancelled || last.status == Status::spawn_error || last.failure_kind.has_value();
}

// Changes jobs and plans in place when the warm-up yields a session; outcomes are returned in job
// order.
std::vector<runner::JobOutcome> run_batch_warmup(std::vector<runner::LaunchSpec>& jobs,
                                                 std::vector<InvocationPlan>& plans, const RetryLimits& limits,
                                                 std::size_t limit, const runner::LaunchContext& context)
{
    if (jobs.empty()) {
        domain::harness::broken_invariant("a batch warm-up has a first job");
    }
    std::vector<runner::JobOutcome> outcomes;
    {
        // Both pools of a batch pass 0 overload retries, whatever the limits say. The block ends
        // this state before the plans are rewritten.
        JobRetryState state(JobBodyKind::warm_up, plans, {0}, limits.schema, limits.schema_max_retries, 0);
        outcomes.push_back(single_outcome(
            runner::run_pool(std::span(jobs).first(1), 1, context, job_body(context, state)), "one warm-up outcome"));
    }
    if (jobs.size() == 1) {
        return outcomes;
    }

    const runner::JobOutcome& warm_up = outcomes.front();
    // Standard output is searched only when there are no findings; findings without a session id
    // count as no session.
    const auto session = warm_up.findings ? warm_up.findings->session_id
                                          : domain::events::session_id_from_output(warm_up.run.stdout_text);
    if (!session) {
        std::fputs(
            "tavrin: warning: the batch warm-up exposed no session id to fork; the fan-out runs independently (no cache reuse).\n",
            stderr);
    } else {
        // Plan 0 has already run and stays as it is; the others resume its session as forks and
        // drop their system prompt.
        for (std::size_t k = 1; k < plans.size(); ++k) {
            plans[k].resume = *session;
            plans[k].fork = true;
            plans[k].system.reset();
            plans[k].system_file.reset();
        }
        for (std::size_t k = 1; k < jobs.size() && k < plans.size(); ++k) {
            // The launch specs must be rebuilt from the changed plans, or they would still start
            // unforked runs; only the arguments and standard input are replaced.
            Invocation rebuilt = build_invocation(plans[k], limits.schema, nullptr);
            jobs[k].argv = std::move(rebuilt.argv);
            jobs[k].stdin_bytes = std::move(rebuilt.stdin_text);
        }
    }

    // The pool below starts at job 1, so its position 0 must map to plan 1.
    std::vector<std::size_t> fan_out_plans;
    for (std::size_t k = 1; k < jobs.size(); ++k) {
        fan_out_plans.push_back(k);
    }
    JobRetryState state(JobBodyKind::fan_out, plans, std::move(fan_out_plans), limits.schema,
                        limits.schema_max_retries, 0);
    auto rest = runner::run_pool(std::span(jobs).subspan(1), limit, context, job_body(context, state));
    for (auto& outcome : rest) {
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

}  // namespace tavrin_core::io::run
