/*
 * Converts tool call statuses to and from their JSON words through one table, which writing
 * indexes directly and reading hands to the shared enum reader.
 */
#include "domain/events/tool_call_status.hpp"

#include <array>

#include "json/enumeration.hpp"
#include "json/read.hpp"
#include "json/writer.hpp"

namespace tavrin_core::domain::events {

namespace {
// The entries follow the enumerators' declaration order, because the enum's value is the index:
// `timeout` is 2 and yields "timeout".
constexpr std::array<std::string_view, 4> words{
    "completed", "failed", "timeout", "interrupted"};
}  // namespace

std::string_view word(ToolCallStatus value) {
    return words[static_cast<std::size_t>(value)];
}

void serialize(ToolCallStatus value, std::string& out) {
    platform::json::append_string(out, word(value));
}

std::expected<ToolCallStatus, platform::json::Error> read_tool_call_status(platform::json::Source& in) {
    return platform::json::read_enum<ToolCallStatus, words>(in);
}

std::expected<ToolCallStatus, platform::json::Error> deserialize_tool_call_status(Json value) {
    return platform::json::from_value(std::move(value), &read_tool_call_status);
}

}  // namespace tavrin_core::domain::events
