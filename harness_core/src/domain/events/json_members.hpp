#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/events/json_value.hpp"

namespace tavrin_core::domain::events {

// The member `name` of `value`, found by exact name; nullptr when `value` is
// not an object or has no such member.
const Json* member(const Json& value, std::string_view name);

// `member` along a path of names, each step needing an object.
const Json* member_path(const Json& value, std::initializer_list<std::string_view> names);

// The text of the member `name` when it is a JSON string; nullptr otherwise.
const std::string* string_member(const Json& value, std::string_view name);

// `member`, or a JSON null when there is no such member, so lookups chain.
const Json& member_or_null(const Json& value, std::string_view name);

// A copy of the text of the member `name` when it is a JSON string.
std::optional<std::string> string_text(const Json& value, std::string_view name);

// True when the member `name` is the JSON string `expected`.
bool member_equals(const Json& value, std::string_view name, std::string_view expected);

// True when `value` is a JSON integer that fits a signed 64-bit number.
bool is_i64(const Json& value);

}  // namespace tavrin_core::domain::events
