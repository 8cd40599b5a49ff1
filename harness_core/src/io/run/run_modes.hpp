#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "io/history/history_writer.hpp"
#include "io/run/candidate_entry.hpp"
#include "io/run/fallback_report.hpp"
#include "io/run/invocation.hpp"
#include "io/run/run_result.hpp"
#include "io/runner/launch_spec.hpp"
#include "io/runner/pool.hpp"

namespace tavrin_core::domain::structured {
struct CompiledSchema;
}

namespace tavrin_core::io::run {

// A list of job indexes run together; every job of a plan is in exactly one.
using Wave = std::vector<std::size_t>;

// The retry limits and schema every job body of a run shares.
struct RetryLimits {
    const domain::structured::CompiledSchema* schema = nullptr;
    std::uint32_t schema_max_retries = 2;
    std::uint32_t server_overloaded_max_retries = 2;
};

// No wave for no job; one wave of every job; with `warm_up` and two or more
// jobs, the first job alone and then the rest.
std::vector<Wave> plan_waves(bool warm_up, std::size_t jobs);

// Runs the waves one after another on the pool, each wave's jobs in
// parallel up to `limit`, and returns one outcome per job in job order. A
// wave starts only when the one before has ended; after cancellation every
// job not yet started gets the never-started outcome.
std::vector<runner::JobOutcome> run_waves(std::span<const runner::LaunchSpec> jobs,
                                          std::span<const InvocationPlan> plans, const RetryLimits& limits,
                                          std::size_t limit, std::span<const Wave> waves,
                                          const runner::LaunchContext& context);

// Records one candidate of a chain: the reason it fell through, or where
// the chain stopped. True when the chain goes on to the next candidate.
bool record_candidate(FallbackReport& report, const RunResult& result, bool multi_model);

// What a fallback chain (or a streamed run) tried: one result and one
// history pointer per tried candidate, in order, and its report.
struct ChainOutcome {
    std::vector<RunResult> results;
    FallbackReport fallback;
    std::vector<HistoryPointer> history;
};

// Tries the candidates one at a time, in order, until one of them runs;
// each gets its history id before it runs. Candidates after the one that
// stopped the chain get neither a result nor a history id.
ChainOutcome run_fallback_chain(std::span<const CandidateEntry> entries, std::span<const runner::LaunchSpec> jobs,
                                std::span<const InvocationPlan> plans, const RetryLimits& limits, bool multi_model,
                                const history::HistoryWriter* history, std::span<const std::string> identities,
                                const runner::LaunchContext& context);

// Whether a fallback run failed: no candidate ran, or the last result
// broke the schema, did not end cleanly, or carries a failure kind.
bool chain_failed(std::span<const RunResult> results, bool ran);

// Runs the first job of a batch alone, then the others in parallel forking
// the session it opened, so they reuse its prompt cache: the later plans
// resume that session with fork and without a system prompt, and their
// command lines are rebuilt. Without a session id to fork the fan-out runs
// unforked after one warning. Returns the outcomes in job order.
std::vector<runner::JobOutcome> run_batch_warmup(std::vector<runner::LaunchSpec>& jobs,
                                                 std::vector<InvocationPlan>& plans, const RetryLimits& limits,
                                                 std::size_t limit, const runner::LaunchContext& context);

// The result of a job entry from its job's outcome, which it takes.
RunResult result_of(const JobEntry& entry, const runner::LaunchSpec& job, runner::JobOutcome&& outcome,
                    const domain::structured::CompiledSchema* schema);

}  // namespace tavrin_core::io::run
