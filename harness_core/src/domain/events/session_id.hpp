#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/events/json_value.hpp"

namespace tavrin_core::domain::events {

// The harness's own session id: the first line whose first present member of
// `session_id`, `sessionID`, `thread_id` is a non-empty string.
std::optional<std::string> session_id_from_output(std::string_view stdout_text);

// The session id one value carries: its first present member of
// `session_id`, `sessionID`, `thread_id`, when that is a non-empty string.
std::optional<std::string> session_id_in(const Json& value);

// As `session_id_from_output`, over values in order.
std::optional<std::string> first_session_id(std::span<const Json> values);

// True when `id` may be put on a later command line: 1 to 256 characters of
// `[A-Za-z0-9._:-]`, not starting with `-` (so it can never read as an option).
bool is_reusable_session_id(std::string_view id);

}  // namespace tavrin_core::domain::events
