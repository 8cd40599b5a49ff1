#pragma once

#include <expected>
#include <string>
#include <variant>

#include "json/value.hpp"
#include "tavrin/report/action_event.hpp"
#include "tavrin/report/run_report.hpp"

namespace quorvel::tavrin::report {

// One line of the streamed run protocol: an action as it happened, or the
// run's report, which ends the stream.
using RunStreamLine = std::variant<ActionEvent, RunReport>;

// Reads one envelope by its `type`: "event" with an `event`, "result" with
// a `report`; other members are passed over. Fails with "run stream
// envelope is missing string field `type`", "result envelope is missing
// `report`", "event envelope is missing `event`", "unknown run stream
// envelope type `x`", or the member reader's own refusal.
std::expected<RunStreamLine, std::string> read_run_stream_line(const platform::json::Value& value);

}  // namespace quorvel::tavrin::report
