/*
 * Settles a record and its events into a run whose `harness_id()` can dereference its optional
 * without a check.
 */
#include "domain/history/history_run.hpp"

namespace tavrin_core::domain::history {

HistoryRun HistoryRun::from_record(HistoryRunRecord record, std::vector<events::ActionEvent> events)
{
    if (!record.harness_id) {
        record.harness_id = record.harness;
    }
    HistoryRun run{std::move(record)};
    if (!events.empty()) {
        run.events = std::move(events);
    }
    return run;
}

}  // namespace tavrin_core::domain::history
