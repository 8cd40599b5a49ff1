/*
 * Decides whether a draft's telemetry is complete enough to be written. The record's own version
 * and timing rules run first; what follows needs the events or the harness registry, which the
 * record alone cannot supply.
 */
#include "domain/history/history_run_draft.hpp"

#include <algorithm>

#include "domain/harness/harness_descriptor.hpp"
#include "domain/history/schema_version.hpp"

namespace tavrin_core::domain::history {

using events::Status;

// An id the registry does not know gives false, so a clean untimed run of an unknown harness is
// refused.
bool harness_without_turn_markers(std::string_view id)
{
    const auto* descriptor = harness::find_descriptor(id);
    return descriptor && descriptor->turn_markers() == events::TurnMarkers::none;
}

bool events_without_timing(const HistoryRunDraft& draft)
{
    // An observed tool time settles the answer before any event is looked at, so timed events are
    // then allowed.
    if (draft.record.observed_tool_ms || !draft.events) {
        return true;
    }
    return std::none_of(draft.events->begin(), draft.events->end(), [](const events::ActionEvent& e) {
        return e.started_at || e.finished_at || e.duration_ms || e.status;
    });
}

bool HistoryRunDraft::has_complete_telemetry() const
{
    const HistoryRunRecord& r = record;
    if (!run_features_fit_version(r)) {
        return false;
    }
    const std::span<const events::ActionEvent> list = events.value_or(std::span<const events::ActionEvent>{});
    if (!version_at_least(r.schema_version, "1.2") &&
        std::any_of(list.begin(), list.end(), [](const auto& e) { return e.timing_source.has_value(); })) {
        return false;
    }
    // `observed_tool_ms` is not in this list, so a run with only that time counts as untimed and,
    // when clean, still needs a harness without turn markers.
    const bool untimed = !r.started_at && !r.finished_at && !r.model_ms && !r.tool_ms && !r.time_to_first_token_ms;
    if (untimed) {
        const bool clean = (r.status == Status::ok || r.status == Status::planned) && !r.failure_kind;
        return !clean || (harness_without_turn_markers(r.harness) && events_without_timing(*this));
    }
    // A run that has a start but lacks model or tool time skips the event checks and passes.
    const bool measured = r.started_at && r.model_ms && r.tool_ms;
    if (measured) {
        for (const auto& e : list) {
            if (e.kind != "tool_call") {
                continue;
            }
            if (!e.tool_call_id || e.tool_call_id->empty() || !e.started_at || !e.status) {
                return false;
            }
            // A call in another state has no end yet, so its id, start and status are enough.
            const bool ended = *e.status == events::ToolCallStatus::completed ||
                               *e.status == events::ToolCallStatus::failed;
            if (ended && (!e.finished_at || !e.duration_ms)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace tavrin_core::domain::history
