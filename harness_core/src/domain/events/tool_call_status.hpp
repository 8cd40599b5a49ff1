#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "domain/events/json_value.hpp"
#include "json/error.hpp"
#include "json/source.hpp"

namespace tavrin_core::domain::events {

// How one action ended.
enum class ToolCallStatus {
    completed,
    failed,
    timeout,
    interrupted,
};

// The one word in which `value` is written.
std::string_view word(ToolCallStatus value);

// Appends the word of `value` as a JSON string.
void serialize(ToolCallStatus value, std::string& out);

// Reads a ToolCallStatus from its word or from a single-member object naming
// it with null; fails with the unknown-variant, invalid-value or invalid-type
// error.
std::expected<ToolCallStatus, platform::json::Error> deserialize_tool_call_status(Json value);

// The same, as a reader of the shared JSON reading framework.
std::expected<ToolCallStatus, platform::json::Error> read_tool_call_status(
    platform::json::Source& in);

}  // namespace tavrin_core::domain::events
