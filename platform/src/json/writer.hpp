#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace platform::json {

using Value = nlohmann::ordered_json;

// Compact: no whitespace at all. Pretty: two-space indentation, each member
// and element on a line of its own, empty containers as {} and [].
enum class Layout { compact, pretty };

// Appends `text` as a JSON string: only the double quote, the backslash and
// U+0000..U+001F are escaped (\b \t \n \f \r, others as \u00xx); bytes
// that are not UTF-8 are written as U+FFFD.
void append_string(std::string& out, std::string_view text);

// Appends a float by the shortest round-trip rule (7.0, 1e+16, 1e-6, -0.0);
// NaN and the infinities are written `null`.
void append_f64(std::string& out, double value);

// The growable buffer every writer appends to, with its layout.
class Output {
 public:
  explicit Output(Layout layout = Layout::compact);

  Layout layout() const { return layout_; }
  const std::string& text() const { return buffer_; }
  // Gives the written text away; the output is left empty.
  std::string take() { return std::move(buffer_); }

 private:
  friend class ObjectWriter;
  friend class ArrayWriter;
  friend void write_value(Output&, const Value&);

  void newline_and_indent();

  std::string buffer_;
  Layout layout_;
  std::size_t depth_ = 0;
};

class ArrayWriter;

// An open JSON object: `{` is written on construction, `}` by end(). Each
// member writer writes the separator, the key and the value, in call order.
class ObjectWriter {
 public:
  explicit ObjectWriter(Output& out);

  void field_string(std::string_view key, std::string_view value);
  // Absent is written `null`; leaving the member out is the caller's choice.
  void field_opt_string(std::string_view key, const std::optional<std::string>& value);
  void field_tag_str(std::string_view key, std::string_view tag) { field_string(key, tag); }
  void field_u32(std::string_view key, std::uint32_t value) { field_u64(key, value); }
  void field_u64(std::string_view key, std::uint64_t value);
  void field_opt_u64(std::string_view key, std::optional<std::uint64_t> value);
  void field_u128(std::string_view key, unsigned __int128 value);
  void field_opt_u128(std::string_view key, std::optional<unsigned __int128> value);
  void field_i32(std::string_view key, std::int32_t value) { field_i64(key, value); }
  void field_i64(std::string_view key, std::int64_t value);
  void field_f64(std::string_view key, double value);
  void field_opt_f64(std::string_view key, std::optional<double> value);
  void field_bool(std::string_view key, bool value);
  void field_null(std::string_view key);
  void field_value(std::string_view key, const Value& value);
  void field_opt_value(std::string_view key, const std::optional<Value>& value);
  void field_string_vec(std::string_view key, std::span<const std::string> values);
  // The map's entries in ascending byte order of their keys.
  void field_labels(std::string_view key, const std::map<std::string, std::string>& labels);

  // Opens a nested object or list as the member `key`; the caller ends it.
  ObjectWriter field_object(std::string_view key);
  ArrayWriter field_array(std::string_view key);

  // Writes the separator and `key`; the caller then appends the value's text
  // to the returned buffer (for value kinds this family does not cover).
  std::string& member(std::string_view key);

  void end();

 private:
  Output* out_;
  bool first_ = true;
};

// An open JSON list: `[` on construction, `]` by end().
class ArrayWriter {
 public:
  explicit ArrayWriter(Output& out);

  void element_string(std::string_view value);
  void element_u64(std::uint64_t value);
  void element_f64(double value);
  void element_bool(bool value);
  void element_value(const Value& value);
  ObjectWriter element_object();
  ArrayWriter element_array();
  // Writes the separator; the caller appends the element's text.
  std::string& element();

  void end();

 private:
  Output* out_;
  bool first_ = true;
};

// Writes `value` in the output's layout: objects in their held order, an
// integer as an integer, a float by append_f64.
void write_value(Output& out, const Value& value);

// The text of `value` in `layout`.
std::string dump(const Value& value, Layout layout = Layout::compact);

}  // namespace platform::json
