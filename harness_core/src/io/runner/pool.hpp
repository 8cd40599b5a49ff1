#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "io/runner/launch_spec.hpp"
#include "io/runner/output_reading.hpp"
#include "io/runner/process_run.hpp"

namespace tavrin_core::io::runner {

// One job's result: its last launch and how many launches it took, 0 for a
// job that never started; with what the launch's output told, when the job
// has read it already.
struct JobOutcome {
    ProcessRun run;
    std::uint32_t attempts = 0;
    std::optional<OutputFindings> findings{};
};

// Runs the job at `position` of the pool's list to its outcome. Called on a
// worker thread; it must not touch another job's state.
using JobBody = std::function<JobOutcome(const LaunchSpec& job, std::size_t position)>;

// Runs `jobs` on at most `limit` scoped worker threads (one when `limit` is
// 0, never more than there are jobs, none for an empty list) and returns one
// outcome per job, in job order. Workers take the jobs in increasing order;
// a job taken after the run's token or the console interrupt is set gets
// `skipped_outcome` and starts nothing. Returns when every worker has ended.
std::vector<JobOutcome> run_pool(std::span<const LaunchSpec> jobs, std::size_t limit, const LaunchContext& context,
                                 const JobBody& body);

// The launch of a job that was never started: status cancelled, no exit
// code, nothing captured, both instants now, and the cancellation message
// naming the job's program.
ProcessRun skipped_outcome(const LaunchSpec& job);

}  // namespace tavrin_core::io::runner
