#include "domain/events/tool_call_status.hpp"

#include <array>

#include "domain/events/compact_json.hpp"

namespace tavrin_core::domain::events {

namespace {
constexpr std::array<std::string_view, 4> words{
    "completed", "failed", "timeout", "interrupted"};
}  // namespace

std::string_view word(ToolCallStatus value) {
    return words[static_cast<std::size_t>(value)];
}

void serialize(ToolCallStatus value, std::string& out) {
    append_json_string(out, word(value));
}

std::expected<ToolCallStatus, ReadError> deserialize_tool_call_status(const Json& value) {
    auto index = read_variant(value, words);
    if (!index) {
        return std::unexpected(index.error());
    }
    return static_cast<ToolCallStatus>(*index);
}

}  // namespace tavrin_core::domain::events
