#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/events/json_value.hpp"
#include "domain/events/tool_call_status.hpp"

namespace tavrin_core::domain::events {

// One partial action read from a harness output line, before the tracker
// pairs a start with its end and numbers it.
struct PartialEvent {
    std::string_view kind;  // "tool_call", "tool_result", "message" or "reasoning"
    std::optional<std::string> name{};
    std::optional<Json> input{};
    std::optional<std::string> output{};
    std::optional<std::string> tool_call_id{};
    bool finished = true;  // false: the action is still under way
    std::optional<ToolCallStatus> status{};

    bool operator==(const PartialEvent&) const = default;
};

}  // namespace tavrin_core::domain::events
