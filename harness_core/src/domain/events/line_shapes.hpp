#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/events/json_value.hpp"
#include "domain/events/partial_event.hpp"
#include "domain/events/tool_call_status.hpp"

namespace tavrin_core::domain::events {

// Labels of the recognised line shapes.
inline constexpr std::string_view opencode_parts_shape = "opencode-parts";
inline constexpr std::string_view cursor_tool_calls_shape = "cursor-tool-calls";
inline constexpr std::string_view codex_items_shape = "codex-items";
inline constexpr std::string_view codex_app_server_items_shape = "codex-app-server-items";
inline constexpr std::string_view content_blocks_shape = "content-blocks";

// A recognised line: its shape label and the partial actions it describes
// (empty only for codex app-server items).
struct LineShape {
    std::string_view label;
    std::vector<PartialEvent> records;
};

// Recognises one parsed harness output line; nullopt when it has none of the
// known shapes. Never fails.
std::optional<LineShape> parse_line(const Json& line);

// The same for a line the caller hands over: the records take its texts and
// values instead of copies, leaving the line unspecified.
std::optional<LineShape> parse_line(Json&& line);

// The tool-call status an item reports, from its status word, error member
// or exit code; nullopt when it tells none.
std::optional<ToolCallStatus> item_status(const Json& item);

// True when the `state` of an opencode tool part says the call failed
// (status "error" or "failed").
bool is_failed_part_state(const Json& state);

// True for the item types that stand for tool calls.
bool is_tool_item_type(std::string_view item_type);

// "message" or "reasoning" for the item types that carry text; nullopt
// otherwise.
std::optional<std::string_view> text_item_kind(std::string_view item_type);

// True when `line` ends a turn: a step finish for the step family, a
// "turn.completed" line otherwise.
bool is_turn_end_line(const Json& line, bool step_family);

}  // namespace tavrin_core::domain::events
