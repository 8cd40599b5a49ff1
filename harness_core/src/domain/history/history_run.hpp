#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/events/action_event.hpp"
#include "domain/history/history_run_record.hpp"

namespace tavrin_core::domain::history {

// One run read back from a session log with the events logged for it.
struct HistoryRun {
    HistoryRunRecord record;  // its `harness_id` is always present
    std::optional<std::vector<events::ActionEvent>> events{};  // never an empty list

    bool operator==(const HistoryRun&) const = default;

    const std::string& harness_id() const { return *record.harness_id; }

    // The run of `record` with `events` attached (absent when empty); a
    // missing `harness_id` becomes a copy of `harness`.
    static HistoryRun from_record(HistoryRunRecord record, std::vector<events::ActionEvent> events);
};

}  // namespace tavrin_core::domain::history
