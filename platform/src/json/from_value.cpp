/*
 * Binds readers to parsed values: from_value wraps the value in a source without text positions,
 * and the reader passed to it decides what is accepted. Wrapping a reader in read_optional is what
 * makes null acceptable; the functions without it refuse null as a wrong type. The timestamp
 * reader adds a format check on top of read_string.
 */
#include "json/from_value.hpp"

#include "json/read.hpp"
#include "json/readers.hpp"
#include "time/rfc3339.hpp"

namespace platform::json {

std::expected<std::optional<double>, Error> option_f64_from_value(Value value) {
  return from_value(std::move(value), read_optional<read_f64>);
}

std::expected<std::optional<std::uint32_t>, Error> option_u32_from_value(Value value) {
  return from_value(std::move(value), read_optional<read_u32>);
}

std::expected<std::optional<std::uint64_t>, Error> option_u64_from_value(Value value) {
  return from_value(std::move(value), read_optional<read_u64>);
}

std::expected<std::optional<unsigned __int128>, Error> option_u128_from_value(Value value) {
  return from_value(std::move(value), read_optional<read_u128>);
}

std::expected<std::optional<std::int32_t>, Error> option_i32_from_value(Value value) {
  return from_value(std::move(value), read_optional<read_i32>);
}

std::expected<std::optional<std::string>, Error> option_string_from_value(Value value) {
  return from_value(std::move(value), read_optional<read_string>);
}

// Only the list as a whole may be null: null gives none, while ["a", null] is refused by
// read_string at its second element.
std::expected<std::optional<std::vector<std::string>>, Error> option_string_vec_from_value(Value value) {
  return from_value(std::move(value), read_optional<read_list<read_string>>);
}

std::expected<std::vector<std::string>, Error> string_vec_from_value(Value value) {
  return from_value(std::move(value), read_list<read_string>);
}

// A top-level null becomes none, not a Value holding null; nulls deeper inside an array or object
// stay as they are.
std::expected<std::optional<Value>, Error> option_value_from_value(Value value) {
  return from_value(std::move(value), read_optional<read_any>);
}

std::expected<bool, Error> bool_from_value(Value value) { return from_value(std::move(value), read_bool); }

std::expected<std::map<std::string, std::string>, Error> string_map_from_value(Value value) {
  return from_value(std::move(value), read_string_map);
}

// Takes any Source, so it serves as a member reader in a Record as well as through
// timestamp_from_value.
std::expected<std::string, Error> read_timestamp(Source& in) {
  auto text = read_string(in);
  if (!text) return text;
  auto checked = time::validate_rfc3339_millis(*text);
  // The checker has its own error type, so its message is copied into an Error, which the source
  // then locates.
  if (!checked) return std::unexpected(in.locate(Error(std::string(checked.error().message()))));
  return text;
}

std::expected<std::string, Error> timestamp_from_value(Value value) {
  return from_value(std::move(value), read_timestamp);
}

}  // namespace platform::json
