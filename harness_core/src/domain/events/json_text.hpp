#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/events/json_value.hpp"

namespace tavrin_core::domain::events {

// `text` read as exactly one JSON value (JSON white space around it allowed);
// nullopt when it is not one, or nests deeper than 128
// arrays and objects (harness output is not trusted).
std::optional<Json> parse_json_text(std::string_view text);

// `text` read as one JSON value after trimming Unicode White_Space at both
// ends; nullopt for a blank text or one that is not a single value.
std::optional<Json> parse_trimmed_json(std::string_view text);

// The lines of `text`: split at each line feed, a carriage return right
// before it dropped, a last line without line feed kept, no empty line after
// a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);

// The JSON values of the lines of `text` that parse once trimmed, in order.
std::vector<Json> json_values_of_lines(std::string_view text);

// The capture as JSON values: the whole trimmed text when it is one value
// (an array giving its elements), else the lines that parse, in order. A
// blank text gives none.
std::vector<Json> parse_json_lines(std::string_view text);

}  // namespace tavrin_core::domain::events
