#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "io/run/invocation.hpp"
#include "io/runner/launch_spec.hpp"
#include "io/runner/pool.hpp"
#include "io/runner/process_run.hpp"

namespace tavrin_core::domain::structured {
struct CompiledSchema;
}

namespace tavrin_core::io::run {

// Which retries a job body makes. Jobs of a batch warm-up are never retried
// for an overloaded server; every body retries a non-conforming structured
// answer when the run has a schema.
enum class JobBodyKind {
    wave,     // the waves of a run (parallel, models, batch without warm-up)
    chain,    // the one job of a fallback candidate
    warm_up,  // the first job of a batch warm-up
    fan_out,  // the other jobs of a batch warm-up
};

// What the job bodies of one pool call share: the run's plans, the plan of
// each pool position, the retry limits and one pair of retry counters per
// pool job (each touched only by the worker running that job).
struct JobRetryState {
    JobRetryState(JobBodyKind kind, std::span<const InvocationPlan> plans, std::vector<std::size_t> plan_index,
                  const domain::structured::CompiledSchema* schema, std::uint32_t schema_max_retries,
                  std::uint32_t server_overloaded_max_retries);

    JobBodyKind kind;
    std::span<const InvocationPlan> plans;
    std::vector<std::size_t> plan_index;  // pool position -> plan
    const domain::structured::CompiledSchema* schema;
    std::uint32_t schema_max_retries;
    std::uint32_t server_overloaded_max_retries;
    std::unique_ptr<std::atomic<std::uint32_t>[]> overload_retries;
    std::unique_ptr<std::atomic<std::uint32_t>[]> schema_retries;

    const InvocationPlan& plan_at(std::size_t position) const;
};

// The pause before overload retry number `retries_made` + 1: 100 ms doubled
// per earlier retry, at most 1000 ms.
std::chrono::milliseconds overload_pause(std::uint32_t retries_made);

// True when the run failed on an overloaded server before doing anything:
// it exited, its output (`read`) shows the server-overloaded signal, and it
// shows no usage, no tool events and no answer text.
bool overloaded_without_work(const runner::ProcessRun& run, const runner::OutputFindings& read);

// The command line and standard input of the next structured-output try,
// or nothing when the answer conforms, the run did not exit, it stopped for
// a deferred tool, or `attempt` is past `max`.
std::optional<std::pair<std::vector<std::string>, std::optional<std::string>>> schema_retry(
    const InvocationPlan& plan, const domain::structured::CompiledSchema& schema, std::uint32_t attempt,
    std::uint32_t max, const runner::ProcessRun& run, const runner::OutputFindings& read);

// Launches `job` and retries it as its body kind allows, while the run is
// not asked to stop. Returns the last launch and the number of launches.
runner::JobOutcome run_job(const runner::LaunchSpec& job, std::size_t position,
                           const runner::LaunchContext& context, JobRetryState& state);

// `run_job` over `state`, for the pool.
runner::JobBody job_body(const runner::LaunchContext& context, JobRetryState& state);

}  // namespace tavrin_core::io::run
