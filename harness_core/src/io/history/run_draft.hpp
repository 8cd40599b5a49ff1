#pragma once

#include "domain/history/history_run_draft.hpp"
#include "io/run/run_result.hpp"

namespace tavrin_core::io::history {

// The draft of `result`: its members copied, the timing members of its
// telemetry shape, the bounded error (else, for a failed status, its
// standard error), `work` only for a failed status without a failure kind,
// and the lowest version that expresses it. The record's durations of 2^64
// ms or more are held at 2^64 - 1, so that every written count reads back;
// the events are `result`'s own, which the writer holds the same way.
domain::history::HistoryRunDraft make_history_draft(domain::history::HistoryRunDraft::Context context,
                                                    const run::RunResult& result);

}  // namespace tavrin_core::io::history
