#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/harness/control_shape.hpp"

namespace tavrin_core::domain::control {

// The line that hands `text` to a harness reading its conversation as JSON
// lines on standard input, as the next user message:
// {"type":"user","message":{"role":"user","content":[{"type":"text","text":…}]}}
// and a line feed. Only claude-control-request turns take such frames; for
// the other shapes, nothing.
std::optional<std::string> user_frame(harness::ControlShape shape, std::string_view text);

// Whether `line` of the harness's output ends its answer, so a pending
// redirection may go in: for claude-control-request, a line that (trimmed)
// is one JSON object whose "type" is the string "result". Always false for
// the other shapes.
bool is_turn_boundary(harness::ControlShape shape, std::string_view line);

}  // namespace tavrin_core::domain::control
