#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "domain/events/json_value.hpp"
#include "domain/events/timing_source.hpp"
#include "domain/events/tool_call_status.hpp"
#include "domain/usage/millis.hpp"
#include "json/error.hpp"
#include "json/source.hpp"
#include "json/writer.hpp"

namespace tavrin_core::domain::events {

// One normalized harness action. Members are in the order in which they are
// written and in which the array form lists them.
struct ActionEvent {
    std::string kind;  // "tool_call", "tool_result", "message" or "reasoning"
    std::optional<std::string> name{};
    std::optional<Json> input{};
    std::optional<std::string> output{};
    std::uint64_t index = 0;
    std::optional<std::string> tool_call_id{};
    std::optional<std::string> started_at{};
    std::optional<std::string> finished_at{};
    std::optional<usage::Millis> duration_ms{};
    std::optional<ToolCallStatus> status{};
    std::optional<TimingSource> timing_source{};

    bool operator==(const ActionEvent&) const = default;

    // Writes the members in order into an open object (compact or pretty):
    // every member but `timing_source` is written, absent ones as null;
    // `timing_source` only when present. The one writer of the record.
    void write_members(platform::json::ObjectWriter& object) const;

    // Appends the event as one compact JSON object (`write_members`).
    void serialize(std::string& out) const;

    // Reads an event from an object (unknown members skipped, `kind` then
    // `index` required) or from the array of its members (ten required, the
    // eleventh optional); any other JSON kind fails with "invalid type: …,
    // expected struct ActionEvent". JSON null in an optional member is absent.
    // `index` names "usize" in its refusals, `duration_ms` "u128".
    static std::expected<ActionEvent, platform::json::Error> deserialize(Json value);

    // The same, as a reader of the shared JSON reading framework.
    static std::expected<ActionEvent, platform::json::Error> read(platform::json::Source& in);
};

}  // namespace tavrin_core::domain::events
