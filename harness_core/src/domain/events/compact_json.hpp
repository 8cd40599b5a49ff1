#pragma once

#include <string>
#include <string_view>

#include "domain/events/json_value.hpp"

namespace tavrin_core::domain::events {

// Appends `text` as a JSON string: quotation mark, backslash and characters
// below U+0020 escaped, everything else as UTF-8 (ill-formed bytes become
// U+FFFD).
void append_json_string(std::string& out, std::string_view text);

// Appends `value` as compact JSON: no white space, members in stored order.
void append_compact(std::string& out, const Json& value);

// `value` as compact JSON text.
std::string compact_text(const Json& value);

// Appends a double in its shortest form that reads back the same, or `null`
// when it is not finite.
void append_double(std::string& out, double value);

}  // namespace tavrin_core::domain::events
