#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/error.hpp"
#include "json/source.hpp"
#include "json/value.hpp"

namespace platform::json {

// The value readers of the program's records, each over one parsed value
// (consumed). The option_ forms give none for null. Refusals are those of
// the readers in readers.hpp, with the expected texts shown.
std::expected<std::optional<double>, Error> option_f64_from_value(Value value);                // "f64"
std::expected<std::optional<std::uint32_t>, Error> option_u32_from_value(Value value);         // "u32"
std::expected<std::optional<std::uint64_t>, Error> option_u64_from_value(Value value);         // "u64"
std::expected<std::optional<unsigned __int128>, Error> option_u128_from_value(Value value);    // "u128"
std::expected<std::optional<std::int32_t>, Error> option_i32_from_value(Value value);          // "i32"
std::expected<std::optional<std::string>, Error> option_string_from_value(Value value);        // "a string"
std::expected<std::optional<std::vector<std::string>>, Error> option_string_vec_from_value(Value value);
std::expected<std::vector<std::string>, Error> string_vec_from_value(Value value);  // "a sequence", "a string"
std::expected<std::optional<Value>, Error> option_value_from_value(Value value);    // never refuses
std::expected<bool, Error> bool_from_value(Value value);                            // "a boolean"
std::expected<std::map<std::string, std::string>, Error> string_map_from_value(Value value);  // "a map"

// A string that is exactly YYYY-MM-DDTHH:MM:SS.mmmZ naming a real instant,
// given back unchanged. "a string" for a non-string; any other string fails
// with "must be an RFC 3339 UTC instant with milliseconds, e.g.
// 2026-01-01T00:00:00.000Z".
std::expected<std::string, Error> read_timestamp(Source& in);
std::expected<std::string, Error> timestamp_from_value(Value value);

}  // namespace platform::json
