#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "domain/config/toml_document.hpp"
#include "domain/config/toml_value.hpp"

// Readers of the single values of the configuration records. Each takes one
// value and returns its typed result or one error that points at the value
// (or, inside a list or map, at the offending element or entry value). No
// reader converts between kinds: a number written as a string is refused.
namespace tavrin_core::domain::config {

// Text to text, ordered by key in byte order.
using StringMap = std::map<std::string, std::string>;

// A string, unchanged; otherwise "invalid type: …, expected a string".
TomlResult<std::string> deserialize_string(const TomlNode& value);

// An array of strings in order; otherwise the type refusal with "a sequence",
// or the first element's string refusal.
TomlResult<std::vector<std::string>> deserialize_string_list(const TomlNode& value);

// A table of strings; otherwise the type refusal with "a map", or the first
// value (in key order) refused as a string. A date-time reads as the one
// entry "$datetime" holding its text.
TomlResult<StringMap> deserialize_string_map(const TomlNode& value);

// Any value, held as written.
TomlResult<TomlValue> deserialize_toml_value(const TomlNode& value);

// A boolean; otherwise the type refusal with "a boolean".
TomlResult<bool> deserialize_bool(const TomlNode& value);

// An integer from 0 to 4294967295: out of range "invalid value: …, expected
// u32", another kind the type refusal with "u32".
TomlResult<std::uint32_t> deserialize_u32(const TomlNode& value);
// As `deserialize_u32` for 0 to 2^64-1, with "u64".
TomlResult<std::uint64_t> deserialize_u64(const TomlNode& value);
// As `deserialize_u64`, with "usize".
TomlResult<std::size_t> deserialize_usize(const TomlNode& value);

// A table of strings whose entries all keep the history-label rule; a broken
// rule refuses the whole value with the rule's message.
TomlResult<StringMap> deserialize_history_labels(const TomlNode& value);

}  // namespace tavrin_core::domain::config
