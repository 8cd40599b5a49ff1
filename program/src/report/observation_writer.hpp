#pragma once

#include <string_view>

#include "domain/events/action_event.hpp"
#include "report/observation.hpp"
#include "report/record_writer.hpp"

namespace quorvel::report {

// Writes a judge's tool call as one object: the tag member `tag_key` holding
// `tag`, then `turn`, `judge` and `event`. The journal line and the stream
// line of a judge's tool call both come from here, so they are identical.
void write_judge_tool(ObjectWriter& object, std::string_view tag_key, std::string_view tag,
                      const ObservationJudgeTool& call);

// Writes `event` as the member `key`: every member, absent ones as `null`,
// except `timing_source`, which is left out when absent.
void field_action_event(ObjectWriter& object, std::string_view key,
                        const tavrin_core::domain::events::ActionEvent& event);

}  // namespace quorvel::report
