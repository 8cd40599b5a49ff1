#pragma once

#include <expected>
#include <optional>
#include <string>

#include "domain/events/action_event.hpp"
#include "domain/history/run_id.hpp"
#include "domain/history/session_name.hpp"
#include "json/error.hpp"
#include "json/source.hpp"

namespace tavrin_core::domain::history {

// One action event of a job in a session log, its members in written order.
struct HistoryEventLine {
    std::string schema_version{};
    RunId run_id{};  // the `history_id` of the job
    std::string harness{};
    std::optional<std::string> variant{};
    std::optional<std::string> harness_id{};
    events::ActionEvent event{};
    std::optional<SessionName> session_name{};

    bool operator==(const HistoryEventLine&) const = default;

    // Appends the members (from `schema_version` on, without braces) as
    // compact JSON; `variant`, `harness_id` and `session_name` are left out
    // when absent.
    void serialize_members(std::string& out) const;

    // As above, with `other` written in place of the line's own event: a
    // writer of many events of one job keeps one line for their identity.
    void serialize_members(std::string& out, const events::ActionEvent& other) const;

    // Reads the line from an object's members: `schema_version`, `run_id`,
    // `harness` and `event` required, null meaning absent for the others.
    static std::expected<HistoryEventLine, platform::json::Error> read(platform::json::Source& in);

    // True when the version is 1.x, a `timing_source` comes with minor 2 or
    // more, and the identity members agree.
    bool is_valid_v1() const;
};

}  // namespace tavrin_core::domain::history
