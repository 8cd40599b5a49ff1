#pragma once

#include <expected>
#include <string>
#include <variant>

#include "domain/events/json_value.hpp"
#include "domain/history/history_event_line.hpp"
#include "domain/history/history_run_record.hpp"

namespace tavrin_core::domain::history {

// One line of a session log: an event line or a run line, told apart by its
// `type` member ("event" or "run").
struct HistoryLine {
    std::variant<HistoryEventLine, HistoryRunRecord> record;

    bool operator==(const HistoryLine&) const = default;

    // The line as one compact JSON object, `type` first, without a line feed.
    std::string serialize() const;

    // Reads a parsed object by its string `type`, then checks the record's
    // 1.x rules. Fails with "invalid history schema v1.0 line" (not an
    // object, no string `type`, another `type`), the record's reading error,
    // or "invalid history schema v1.0 run line" / "… event line" for a
    // record that breaks the rules.
    static std::expected<HistoryLine, std::string> from_value(Json value);
};

// The line `serialize` gives for an event line made of `identity` with
// `event` in place of its own, appended to `out`.
void append_event_line(std::string& out, const HistoryEventLine& identity, const events::ActionEvent& event);

// The line `serialize` gives for a run line, appended to `out`.
void append_run_line(std::string& out, const HistoryRunRecord& record);

}  // namespace tavrin_core::domain::history
