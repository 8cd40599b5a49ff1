#pragma once

#include <optional>

#include "provider/provider.hpp"

namespace quorvel::provider {

// The tool event of a harness action: only "tool_call" and "tool_result"
// (exactly, case included) convert; every other kind gives none.
std::optional<report::ToolEvent> to_tool_event(const ActionEvent& event);

// An action-event callback that hands each convertible action to
// `on_tool_event` and answers what it answers; other actions answer false
// without calling it.
ActionEventCallback tool_event_adapter(ToolEventCallback on_tool_event);

// Hands `events` to `on_event` one at a time, in order, until it answers
// true; the remaining events are not handed.
void replay_tool_events(const std::vector<report::ToolEvent>& events, const ToolEventCallback& on_event);

}  // namespace quorvel::provider
