#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config/permission_mode.hpp"
#include "domain/events/action_event.hpp"
#include "domain/history/history_run_record.hpp"

namespace tavrin_core::domain::history {

// What the writer knows of a job before it writes it: the run record (whose
// `harness_id` is always present) and the job's events, seen where the job
// result keeps them (a long turn has many, and they are only written out).
struct HistoryRunDraft {
    HistoryRunRecord record;
    std::optional<std::span<const events::ActionEvent>> events{};

    // Everything a run line takes from outside the job result.
    struct Context {
        RunId history_id;
        std::string session;  // the session log's stem
        std::string name;     // the session slug
        std::string project;
        HistoryLabels labels;
        std::string timestamp;
        config::PermissionMode permission_mode;
        std::optional<std::string> model;
        std::string request_prompt;
    };

    // The writer's check before writing: the 1.x rules of the record, no
    // timed event below "1.2", an untimed clean run only for a harness
    // without turn markers whose events carry no timing, and a measured run's
    // tool calls fully timed.
    bool has_complete_telemetry() const;
};

// True when the registry has exactly the harness `id` and it prints no turn
// markers.
bool harness_without_turn_markers(std::string_view id);

// True when the draft has an observed tool time, no events, or no event with
// a start, finish, duration or status.
bool events_without_timing(const HistoryRunDraft& draft);

}  // namespace tavrin_core::domain::history
