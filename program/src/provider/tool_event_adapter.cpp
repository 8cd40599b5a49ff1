/*
 * Connects harness action events to callbacks that take tool events. The adapter converts an
 * action and forwards the result, while replay passes on events that are already converted. In
 * both directions the callback's own answer is what counts: it is returned, or it ends the replay.
 */
#include "provider/tool_event_adapter.hpp"

#include <utility>

namespace quorvel::provider {

std::optional<report::ToolEvent> to_tool_event(const ActionEvent& event)
{
    if (event.kind != "tool_call" && event.kind != "tool_result") {
        return std::nullopt;
    }
    return report::ToolEvent{
        .kind = event.kind,
        .name = event.name,
        .input = event.input,
        .output = event.output,
        .index = event.index,
        .tool_call_id = event.tool_call_id,
    };
}

ActionEventCallback tool_event_adapter(ToolEventCallback on_tool_event)
{
    return [on_tool_event = std::move(on_tool_event)](const ActionEvent& event) {
        const auto converted = to_tool_event(event);
        // With nothing converted, `&&` stops here, so an empty optional is not dereferenced.
        return converted && on_tool_event(*converted);
    };
}

void replay_tool_events(const std::vector<report::ToolEvent>& events, const ToolEventCallback& on_event)
{
    for (const auto& event : events) {
        if (on_event(event)) {
            return;
        }
    }
}

}  // namespace quorvel::provider
