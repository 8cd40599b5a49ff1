#pragma once

#include <string>
#include <string_view>

#include "domain/harness/hook_facts.hpp"
#include "io/hooks/hook_spec.hpp"
#include "json/value.hpp"

namespace tavrin_core::io::hooks {

using platform::json::Value;

// The event map of one hook: an object with one member per event name of
// `shape`, in order, each an array holding one entry of the shape's form.
// Members written "when present" are left out when absent, never null.
Value hook_entries_json(const HookSpec& spec, const domain::harness::HookEntryShape& shape);

// An object with one member per name, in order, each a copy of `value`.
Value event_map_json(domain::harness::TextList events, const Value& value);

// `value` wrapped in one single-member object per key, the first outermost.
Value nest_under_key_path(domain::harness::TextList keys, Value value);

// `incoming` merged into `existing`: objects member by member (existing
// names keep their place, new ones are appended), arrays by appending each
// element not already present, anything else replaced by `incoming`.
Value merge_json(const Value& existing, const Value& incoming);

// Equality of JSON values in which member order does not count and a number
// equals only a number of its own kind (non-negative integer, negative
// integer, float): 1 and 1.0 differ.
bool json_equal(const Value& a, const Value& b);

// The goose plugin manifest: the template with `{name}` replaced, read as
// JSON, its "description" replaced by `spec.description` when given.
Value goose_manifest(std::string_view manifest_template, const HookSpec& spec);

// The opencode plugin script: `{export}`, then `{argv}` (the command split
// at white space, as a compact JSON array), then `{name}` replaced.
std::string opencode_plugin_script(std::string_view script_template, const HookSpec& spec);

// The script's export identifier for a hook name: ASCII letters and digits
// kept, every other character one `_`, and a `_` in front of an empty
// result or one that begins with a digit.
std::string plugin_export_identifier(std::string_view name);

// The text a JSON file is written with: two-space indentation, one member
// or element a line, ending in one line feed.
std::string json_file_text(const Value& value);

}  // namespace tavrin_core::io::hooks
