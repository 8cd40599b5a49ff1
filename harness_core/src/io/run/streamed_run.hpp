#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "io/history/history_writer.hpp"
#include "io/run/candidate_entry.hpp"
#include "io/run/event_sink.hpp"
#include "io/run/run_modes.hpp"
#include "io/runner/launch_spec.hpp"

namespace tavrin_core::io::run {

// What a streamed run tried: the chain's results, pointers and report, and
// for each tried candidate the history events already written live.
struct StreamedOutcome {
    ChainOutcome chain;
    std::vector<std::set<std::uint64_t>> written;
};

// Runs the candidates one at a time through the live launcher, so each
// harness's action events reach `sink` (and the history) while it runs.
// Without `chain`, exactly the first candidate runs; with it, the next one
// runs only while the current one fell through. A candidate overloaded
// before doing any work is run again, at most `overload_retries` times.
StreamedOutcome run_streamed(std::span<const CandidateEntry> entries, std::span<const runner::LaunchSpec> jobs,
                             bool chain, bool multi_model, const history::HistoryWriter* history,
                             std::span<const std::string> identities, EventSink* sink,
                             const runner::LaunchContext& context, std::uint32_t overload_retries);

}  // namespace tavrin_core::io::run
