#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "json/error.hpp"
#include "json/number.hpp"

namespace platform::json {

using Value = nlohmann::ordered_json;

// The JSON kind of the next value.
enum class Kind { null, boolean, number, string, array, object };

// Where a reader takes its values from: a JSON text read as it goes
// (TextSource) or a parsed value (ValueSource). Readers of records, lists and
// enumerations are written once against this interface. Every failure a
// source returns is already positioned for its kind of input.
class Source {
 public:
  virtual ~Source() = default;

  // The kind of the next value, without consuming it. Fails at the end of a
  // text or on a byte that starts no value.
  virtual std::expected<Kind, Error> peek() = 0;

  // Each consumes the next value, which peek() said is of its kind.
  virtual std::expected<void, Error> read_null() = 0;
  virtual std::expected<bool, Error> read_bool() = 0;
  virtual std::expected<Number, Error> read_number() = 0;
  virtual std::expected<std::string, Error> read_string() = 0;

  // Consumes the next value of any kind, whole. From a text, nesting is
  // limited as for every value read.
  virtual std::expected<Value, Error> read_value() = 0;
  // Consumes the next value of any kind, whole, to be read later: from a
  // text, an object that repeats a name keeps both members, in the order
  // written, so that the later read can refuse the repeat.
  virtual std::expected<Value, Error> read_buffered() = 0;
  // Consumes the next value of any kind and drops it; from a text it is
  // still checked for well-formedness, at any depth.
  virtual std::expected<void, Error> skip_value() = 0;

  // Enters the list that is the next value. From a text, fails with
  // "recursion limit exceeded" at the nesting limit.
  virtual std::expected<void, Error> begin_array() = 0;
  // True when another element follows; the caller then reads or skips it.
  virtual std::expected<bool, Error> next_element() = 0;
  // Leaves the list. Fails when elements remain: "trailing characters" in a
  // text, "invalid length N, expected fewer elements in array" in a value.
  virtual std::expected<void, Error> end_array() = 0;

  // Enters the object that is the next value.
  virtual std::expected<void, Error> begin_object() = 0;
  // The next member's name (valid until the next call), or none at the end.
  // The caller then reads or skips the member's value.
  virtual std::expected<std::optional<std::string_view>, Error> next_key() = 0;
  virtual std::expected<void, Error> end_object() = 0;

  // "invalid type: {found}, expected {expected}" for the next value. From a
  // text, a scalar is consumed to name it (and its syntax errors win).
  virtual Error invalid_type(std::string_view expected) = 0;

  // Places an error raised by a reader at the current point of a text;
  // errors from a parsed value stay unpositioned.
  virtual Error locate(Error error) const = 0;
};

}  // namespace platform::json
