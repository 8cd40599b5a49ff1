/*
 * Runs candidates one after another, passing their output to the history and the sink while it
 * arrives, and stops at the first one that settles the run. Each candidate reached adds one entry
 * to the results, the history pointers and the written-event sets, so the same index means the
 * same candidate in all three.
 */
#include "io/run/streamed_run.hpp"

#include <thread>
#include <variant>

#include "domain/harness/invariant.hpp"
#include "io/run/cancel_token.hpp"
#include "io/run/job.hpp"
#include "io/runner/live_turn.hpp"

namespace tavrin_core::io::run {
namespace {

struct LiveResult {
    RunResult result;
    std::set<std::uint64_t> written;
};

LiveResult run_live(const JobEntry& entry, const runner::LaunchSpec& job, const history::HistoryWriter* history,
                    const HistoryPointer& pointer, const std::string& identity, EventSink* sink,
                    const runner::LaunchContext& context)
{
    runner::LineContext lines{.reading = runner::OutputReading(runner::output_shape(*entry.descriptor,
                                                                                    entry.output_format))};
    // Events are logged under a history id, so without a pointer the line reader gets no history
    // at all.
    lines.history = pointer ? history : nullptr;
    if (pointer) {
        lines.history_id = *pointer;
    }
    lines.harness = identity;
    lines.sink = sink;
    runner::ProcessRun run = runner::run_controlled_turn(job, context, lines);
    runner::JobOutcome outcome{std::move(run), 1};
    // The lines were read as they came; only those after a stop are left.
    outcome.findings = std::move(lines.reading).finish(outcome.run);
    return LiveResult{result_of(entry, job, std::move(outcome), nullptr), std::move(lines.written)};
}

// Both conditions are needed: a retry starts the job afresh, and after visible work that could do
// the same work twice.
bool overloaded_before_work(const RunResult& result)
{
    return result.failure_kind == domain::signals::FailureKind::server_overloaded && result.shows_no_work();
}

}  // namespace

StreamedOutcome run_streamed(std::span<const CandidateEntry> entries, std::span<const runner::LaunchSpec> jobs,
                             bool chain, bool multi_model, const history::HistoryWriter* history,
                             std::span<const std::string> identities, EventSink* sink,
                             const runner::LaunchContext& context, std::uint32_t overload_retries)
{
    StreamedOutcome out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i >= identities.size()) {
            domain::harness::broken_invariant("every candidate has an identity");
        }
        HistoryPointer pointer;
        if (history != nullptr) {
            // Added only when the candidate's turn comes, so candidates after the stopping point
            // leave no pointer line.
            pointer = history->append_pointer_line(identities[i]);
        }
        LiveResult live;
        // This candidate's result was settled beforehand, so nothing is launched and its set of
        // written events stays empty.
        if (const auto* decided = std::get_if<RunResult>(&entries[i])) {
            live.result = *decided;
        } else {
            const auto& entry = std::get<JobEntry>(entries[i]);
            if (entry.job >= jobs.size()) {
                domain::harness::broken_invariant("a job candidate names one of the run's jobs");
            }
            live = run_live(entry, jobs[entry.job], history, pointer, identities[i], sink, context);
            // With overload_retries at 2 a job runs at most three times, pausing for
            // overload_pause(0) and then overload_pause(1). Each retry keeps the same history
            // pointer and replaces the earlier result together with its written events.
            for (std::uint32_t retries = 0;
                 retries < overload_retries && overloaded_before_work(live.result) && !stop_requested(context.cancel);
                 ++retries) {
                std::this_thread::sleep_for(overload_pause(retries));
                live = run_live(entry, jobs[entry.job], history, pointer, identities[i], sink, context);
            }
        }
        // Has to read the result before the next line moves it away.
        const bool goes_on = record_candidate(out.chain.fallback, live.result, multi_model);
        out.chain.results.push_back(std::move(live.result));
        out.chain.history.push_back(pointer);
        out.written.push_back(std::move(live.written));
        // Without a chain the loop ends after the first entry, whatever its result.
        if (!chain || !goes_on) {
            break;
        }
    }
    return out;
}

}  // namespace tavrin_core::io::run
