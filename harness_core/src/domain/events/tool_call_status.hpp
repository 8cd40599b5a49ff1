#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "domain/events/json_value.hpp"
#include "domain/events/read_error.hpp"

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
// it;
// fails with the unknown-variant, invalid-value or invalid-type error.
std::expected<ToolCallStatus, ReadError> deserialize_tool_call_status(const Json& value);

}  // namespace tavrin_core::domain::events
