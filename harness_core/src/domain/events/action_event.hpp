#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "domain/events/json_value.hpp"
#include "domain/events/read_error.hpp"
#include "domain/events/timing_source.hpp"
#include "domain/events/tool_call_status.hpp"
#include "domain/usage/millis.hpp"

namespace tavrin_core::domain::events {

// One normalized harness action. Members are in the order in which they are
// written and in which the array form lists them.
struct ActionEvent {
    std::string kind;  // "tool_call", "tool_result", "message" or "reasoning"
    std::optional<std::string> name{};
    std::optional<Json> input{};  // never holds JSON null: null means absent
    std::optional<std::string> output{};
    std::uint64_t index = 0;
    std::optional<std::string> tool_call_id{};
    std::optional<std::string> started_at{};
    std::optional<std::string> finished_at{};
    std::optional<usage::Millis> duration_ms{};
    std::optional<ToolCallStatus> status{};
    std::optional<TimingSource> timing_source{};

    bool operator==(const ActionEvent&) const = default;

    // Appends the event as one compact JSON object: every member but
    // `timing_source` is written, absent ones as null; `timing_source` only
    // when present.
    void serialize(std::string& out) const;

    // Reads an event from an object or from the array of its members; any
    // other JSON kind fails with "invalid type: …, expected struct ActionEvent".
    static std::expected<ActionEvent, ReadError> deserialize(const Json& value);

    // Reads the object form: unknown members skipped, `kind` then `index`
    // required ("missing field `…`").
    static std::expected<ActionEvent, ReadError> visit_map(const Json& object);

    // Reads the array form: ten elements required, the eleventh optional,
    // more fail with "invalid length N, expected fewer elements in array".
    static std::expected<ActionEvent, ReadError> visit_seq(const Json& array);
};

}  // namespace tavrin_core::domain::events
