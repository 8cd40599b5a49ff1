#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "domain/history/history_labels.hpp"
#include "domain/history/run_id.hpp"

namespace tavrin_core::domain::history {

// An index line pointing at a run line of a session log.
struct RunIndexEntry {
    RunId history_id{};
    std::string session_path{};
    std::string session{};  // the session log's stem
    std::string name{};
    std::string project_slug{};
    std::string harness_id{};
    HistoryLabels labels{};   // left out when empty
    std::string recorded_at{};  // the run's normalized timestamp
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    bool operator==(const RunIndexEntry&) const = default;
};

// An index line pointing at an event line of a session log.
struct EventIndexEntry {
    RunId run_id{};
    std::uint64_t event_index = 0;
    std::string session_path{};
    std::string project_slug{};
    std::string harness_id{};  // the line's `harness_id`, else its `harness`
    HistoryLabels labels{};    // always written
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    bool operator==(const EventIndexEntry&) const = default;
};

// One line of a dated index segment, tagged by `kind`; always version "1.0".
struct HistoryIndexEntry {
    std::variant<RunIndexEntry, EventIndexEntry> entry;

    bool operator==(const HistoryIndexEntry&) const = default;

    // The run or event id the entry belongs to.
    const RunId& id() const;

    // The entry as one compact JSON object, without a line feed: `kind`,
    // `schema_version`, then the entry's members with `offset` and `length`
    // last.
    std::string serialize() const;
};

}  // namespace tavrin_core::domain::history
