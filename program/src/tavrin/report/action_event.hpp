#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "domain/events/action_event.hpp"
#include "json/error.hpp"
#include "json/source.hpp"
#include "json/value.hpp"

namespace quorvel::tavrin::report {

using tavrin_core::domain::events::ActionEvent;

// The entries of the one action-event reader, `ActionEvent::read`: from an
// object (`kind` and `index` required) or from the array of its members
// (ten elements at least, the eleventh, `timing_source`, may be left off).
// Fails with a member's refusal, "missing field `x`", "invalid length N,
// expected struct ActionEvent with 11 elements", "invalid length N, expected
// fewer elements in array" or "invalid type: …, expected struct ActionEvent".
std::expected<ActionEvent, platform::json::Error> action_event_from_value(platform::json::Value value);

// A result's `events`: null gives none, an array its events in order (an
// empty array an empty list); anything else fails with "invalid type: …,
// expected a sequence". The first refused event is the whole list's error.
std::expected<std::optional<std::vector<ActionEvent>>, platform::json::Error> read_action_event_list(
    platform::json::Source& in);

// Reads an event from content held back by a tagged record's reader
// (json::read_tagged), which keeps every member as often as the text names
// it: a repeated member fails with "duplicate field `x`", and an array of
// more than eleven elements with "invalid length N, expected 11 elements in
// sequence". Otherwise as `ActionEvent::read`.
std::expected<ActionEvent, platform::json::Error> action_event_from_content(platform::json::Value content);

}  // namespace quorvel::tavrin::report
