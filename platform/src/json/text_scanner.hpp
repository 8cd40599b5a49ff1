#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "json/depth_limit.hpp"
#include "json/error.hpp"
#include "json/number.hpp"

namespace platform::json {

using Value = nlohmann::ordered_json;

// Whether an object read keeps a repeated member name as a second member
// (held back content, read later by a record that refuses the repeat) or
// merges it (first place, last value).
enum class Repeats { merge, keep };

// The byte-level JSON text engine shared by the whole-text parser and the
// streaming record reader. Errors carry the position at which reading
// stopped. Not part of the interface other components use.
class TextScanner {
 public:
  // Containers nested `depth_limit` deep are refused.
  explicit TextScanner(std::string_view text, std::size_t depth_limit = max_depth)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), depth_limit_(depth_limit) {}

  std::size_t depth_limit() const { return depth_limit_; }

  // Skips whitespace; returns the next byte, or -1 at the end of the text.
  int peek_nonspace();
  void eat() { ++p_; }

  // Where reading stands: bytes consumed, and one byte further.
  Position position() const;
  Position peek_position() const;
  Error error(std::string_view message) const;
  Error peek_error(std::string_view message) const;

  // After the first letter of `null`, `true` or `false` was eaten.
  std::expected<void, Error> parse_ident(std::string_view rest);
  // At the opening quote; `out` receives the text with escapes resolved.
  std::expected<void, Error> parse_string(std::string& out);
  // After a backslash was eaten: appends what the escape stands for (a
  // surrogate pair as one scalar) and moves past it.
  std::expected<void, Error> parse_escape(std::string& out);
  // The bytes read so far.
  std::size_t consumed() const { return static_cast<std::size_t>(p_ - begin_); }
  // At `-` or a digit.
  std::expected<Number, Error> parse_number();
  // Any value into `out`; `depth` containers are open around it.
  std::expected<void, Error> parse_value(Value& out, std::size_t depth, Repeats repeats = Repeats::merge);
  // Any value, checked for well-formedness and dropped, at any depth.
  std::expected<void, Error> skip_value();

  // Inside a list whose `[` was eaten: true when an element starts at the
  // cursor, false at `]` (left unread).
  std::expected<bool, Error> next_element(bool& first);
  // Inside an object whose `{` was eaten: true at a key's opening quote,
  // false at `}` (left unread).
  std::expected<bool, Error> next_member(bool& first);
  std::expected<void, Error> parse_colon();
  // Only whitespace may remain.
  std::expected<void, Error> finish();

 private:
  std::expected<void, Error> skip_string();
  template <bool Keep>
  std::expected<void, Error> scan_string(std::string& out);
  std::expected<void, Error> parse_object(Value& out, std::size_t depth, Repeats repeats);
  std::expected<void, Error> parse_array(Value& out, std::size_t depth, Repeats repeats);
  Position position_at(const char* at) const;

  const char* begin_;
  const char* p_;
  const char* end_;
  std::size_t depth_limit_;
};

// The fixed texts of the JSON reader's own refusals.
namespace syntax {
inline constexpr std::string_view eof_list = "EOF while parsing a list";
inline constexpr std::string_view eof_object = "EOF while parsing an object";
inline constexpr std::string_view eof_string = "EOF while parsing a string";
inline constexpr std::string_view eof_value = "EOF while parsing a value";
inline constexpr std::string_view expected_colon = "expected `:`";
inline constexpr std::string_view expected_list_comma = "expected `,` or `]`";
inline constexpr std::string_view expected_object_comma = "expected `,` or `}`";
inline constexpr std::string_view expected_ident = "expected ident";
inline constexpr std::string_view expected_value = "expected value";
inline constexpr std::string_view invalid_escape = "invalid escape";
inline constexpr std::string_view invalid_number = "invalid number";
inline constexpr std::string_view number_out_of_range = "number out of range";
inline constexpr std::string_view invalid_code_point = "invalid unicode code point";
inline constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view key_must_be_string = "key must be a string";
inline constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view trailing_comma = "trailing comma";
inline constexpr std::string_view trailing_characters = "trailing characters";
inline constexpr std::string_view unexpected_end_of_escape = "unexpected end of hex escape";
inline constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace syntax

}  // namespace platform::json
