#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "json/error.hpp"

namespace platform::json {

using Value = nlohmann::ordered_json;

// How a refusal names the value it found: "null", "boolean `true`",
// "integer `-1`", "floating point `2.0`", "string \"a\"", "sequence", "map".
std::string found_bool(bool value);
std::string found_integer(std::uint64_t value);
std::string found_integer(std::int64_t value);
std::string found_float(double value);
std::string found_string(std::string_view text);
std::string found_text(const Value& value);

// The names of an enumeration for "unknown variant": "`a`", "`a` or `b`",
// "one of `a`, `b`, `c`".
std::string variant_list(std::span<const std::string_view> names);

// "struct {name} with {count} elements" ("element" when count is 1).
std::string struct_with_elements(std::string_view name, std::size_t count);

// The refusals shared by every reader, unpositioned.
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "unknown field `x`, expected {names}" (names as for unknown_variant, or
// "there are no fields").
Error unknown_field(std::string_view name, std::span<const std::string_view> names);

}  // namespace platform::json
