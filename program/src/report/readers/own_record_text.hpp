#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "json/error.hpp"
#include "json/depth_limit.hpp"
#include "json/value.hpp"

namespace quorvel::report {

// The program's records hold values from outside as they were read (a tool
// event's `input`), and every such value passed the reader's nesting limit
// where it came in. Written into a record it sits deeper: in a result line,
// inside the line, its report, `judge_decisions`, a turn, `decisions`, a
// decision, `events` and the event. Reading our own records back allows
// for those levels, so that nothing the program writes is refused when it
// is read again; the limit stays a fixed bound all the same.
inline constexpr std::size_t held_value_wrapping = 8;
inline constexpr std::size_t own_record_depth_limit = platform::json::max_depth + held_value_wrapping;

// Parses one JSON text the program wrote itself (a journal line, a report)
// with the limit above. Fails with the JSON reader's message and position.
std::expected<platform::json::Value, platform::json::Error> parse_own_record(std::string_view text);

}  // namespace quorvel::report
