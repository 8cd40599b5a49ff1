/*
 * Runs a list of launches on a few threads that share one atomic counter. Each worker draws the
 * next index from it, runs that job or gives it a cancelled outcome, and stores the result in the
 * slot of the same index. The slots are read only after the threads have been joined, so the
 * results come back in job order whatever order the jobs end in.
 */
#include "io/runner/pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "domain/harness/invariant.hpp"
#include "io/runner/launch.hpp"
#include "time/rfc3339.hpp"

namespace tavrin_core::io::runner {
namespace {

std::string now_text()
{
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // A clock set before 1970 gives a negative count, which is written as the epoch itself.
    return platform::time::format_rfc3339_millis(since < 0 ? 0 : static_cast<domain::usage::Millis>(since));
}

// One job's outcome, filled by the worker that took the job.
struct Slot {
    std::mutex mutex;
    std::optional<JobOutcome> outcome;
};

}  // namespace

ProcessRun skipped_outcome(const LaunchSpec& job)
{
    ProcessRun run;
    run.status = domain::events::Status::cancelled;
    run.started_at = now_text();
    run.finished_at = now_text();
    run.error = cancelled_message(job.argv.empty() ? std::string_view() : std::string_view(job.argv.front()));
    return run;
}

std::vector<JobOutcome> run_pool(std::span<const LaunchSpec> jobs, std::size_t limit, const LaunchContext& context,
                                 const JobBody& body)
{
    if (jobs.empty()) {
        return {};
    }
    // With 3 jobs, a limit of 8 gives 3 workers and a limit of 0 gives 1.
    const std::size_t workers = limit == 0 ? 1 : std::min(limit, jobs.size());
    std::vector<Slot> slots(jobs.size());
    std::atomic<std::size_t> next{0};

    auto worker = [&] {
        for (;;) {
            // The increment is atomic, so no two workers draw the same index. With 3 jobs and 2
            // workers, draws 0 to 2 run jobs, and draws 3 and 4 end the workers.
            const std::size_t index = next.fetch_add(1);
            if (index >= jobs.size()) {
                return;
            }
            // The stop request is looked at once per job, before it starts; a body already running
            // has to notice it through its own means.
            JobOutcome outcome = run::stop_requested(context.cancel)
                                     ? JobOutcome{skipped_outcome(jobs[index]), 0}
                                     : body(jobs[index], index);
            std::lock_guard lock(slots[index].mutex);
            slots[index].outcome = std::move(outcome);
        }
    };

    {
        // Leaving this block joins the threads, which must happen before the slots are collected
        // and while the locals that `worker` captured by reference still exist.
        std::vector<std::jthread> threads;
        threads.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) {
            try {
                threads.emplace_back(worker);
            } catch (const std::system_error&) {
                // Fewer workers than asked still run every job; with none at
                // all the calling thread does the work.
                break;
            }
        }
        if (threads.empty()) {
            worker();
        }
    }

    std::vector<JobOutcome> outcomes;
    outcomes.reserve(jobs.size());
    for (auto& slot : slots) {
        std::lock_guard lock(slot.mutex);
        if (!slot.outcome) {
            domain::harness::broken_invariant("slot unfilled");
        }
        outcomes.push_back(std::move(*slot.outcome));
    }
    return outcomes;
}

}  // namespace tavrin_core::io::runner
