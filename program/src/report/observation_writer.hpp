#pragma once

#include <string_view>

#include "report/observation.hpp"
#include "report/record_writer.hpp"

namespace quorvel::report {

// Writes a worker's tool call as one object: the tag member `tag_key`
// holding `tag`, then `turn` and `event`. The journal's `tool` observation
// and the stream's `event` line both come from here.
void write_tool(ObjectWriter& object, std::string_view tag_key, std::string_view tag, const ObservationTool& tool);

// Writes a judge's tool call as one object: the tag member `tag_key` holding
// `tag`, then `turn`, `judge` and `event`. The journal line and the stream
// line of a judge's tool call both come from here, so they are identical.
void write_judge_tool(ObjectWriter& object, std::string_view tag_key, std::string_view tag,
                      const ObservationJudgeTool& call);

}  // namespace quorvel::report
