#pragma once

#include <expected>

#include "json/source.hpp"
#include "report/report.hpp"
#include "report/tool_event.hpp"
#include "report/usage.hpp"

namespace quorvel::report {

// Reads a usage record from an object or an array of its five members, all
// of which may be left off. Refuses another kind of value as "struct Usage".
std::expected<Usage, platform::json::Error> read_usage(platform::json::Source& in);

// Reads a tool event: `kind` required, `index` 0 when left off, the rest
// optional. Refuses another kind of value as "struct ToolEvent".
std::expected<ToolEvent, platform::json::Error> read_tool_event(platform::json::Source& in);

// Reads a verdict value: a boolean, or any number as a 64-bit float. Anything
// else fails with "data did not match any variant of untagged enum JudgeValue".
std::expected<JudgeValue, platform::json::Error> read_judge_value(platform::json::Source& in);

}  // namespace quorvel::report
