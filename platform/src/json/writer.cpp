/*
 * Produces JSON text by appending straight to one string buffer, with no intermediate tree. An
 * Output holds the buffer, the layout and the nesting depth, and object and list writers share it
 * through a pointer. A writer emits its opening bracket when constructed, a separator before each
 * later entry, and its closing bracket in end(), which must be called explicitly. A nested writer
 * must be ended before its parent is written to again, since both append at the same place. Whole
 * values are written by recursion through these same writers.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "json/float_text.hpp"
#include "json/value.hpp"
#include "text/utf8.hpp"

namespace platform::json {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// The parameter is unsigned on purpose: as a signed char, a byte past ASCII would be negative and
// pass the test for control characters.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The first byte at or after `at` that a string cannot take as it is (a
// control character, a quote, a backslash, or a byte past ASCII), or the
// size. Texts are long and mostly plain, so eight bytes are looked at in
// one step: a byte of the word is flagged by its high bit in each test.
std::size_t skip_plain(std::string_view text, std::size_t at) {
  // Multiplying a byte by this constant copies it into all eight positions, so `"` (0x22) becomes
  // 0x2222222222222222.
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  // Sets the high bit of a zero byte: 0x00 - 0x01 borrows and gives 0xFF. XOR with a repeated
  // character turns each match into such a zero. The borrow can also flag a 0x01 just above a real
  // zero, but never without one, so testing the whole result against 0 is exact.
  const auto zero_byte = [](std::uint64_t w) { return (w - ones) & ~w & highs; };
  while (at + 8 <= text.size()) {
    std::uint64_t word;
    // Copying avoids an unaligned read. Byte order does not matter, since only the presence of a
    // flag is used, not its place.
    std::memcpy(&word, text.data() + at, sizeof word);
    // With no high bit set, a byte below 0x20 is the only one that borrows
    // when 0x20 is taken from it.
    const std::uint64_t flagged = (word & highs) | ((word - 0x20 * ones) & ~word & highs) |
                                  zero_byte(word ^ ('"' * ones)) | zero_byte(word ^ ('\\' * ones));
    if (flagged != 0) {
      break;
    }
    at += 8;
  }
  // Finds the exact byte within a flagged group of eight, and also covers a tail shorter than
  // eight bytes.
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80 || needs_escape(c)) {
      break;
    }
    ++at;
  }
  return at;
}

void append_unsigned(std::string& out, std::uint64_t value) {
  // The longest unsigned 64-bit value has 20 digits, so the conversion cannot run out of room and
  // its error code is ignored.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out.append(buffer, end);
}

void append_u128(std::string& out, unsigned __int128 value) {
  // The largest 128-bit value has 39 digits.
  char buffer[40];
  char* p = buffer + sizeof buffer;
  // Digits come out last first, so the buffer is filled from its end: 305 stores 5, 0, 3
  // backwards. The test sits at the bottom so that zero still writes one digit.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  out.append(p, buffer + sizeof buffer);
}

void append_signed(std::string& out, std::int64_t value) {
  // A sign and 19 digits are the most a signed 64-bit value needs.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out.append(buffer, end);
}

}  // namespace

// `run` marks the start of the text not yet copied, so plain stretches go out in one append. For
// `a"b` the loop stops at index 1, copies `a`, writes the escaped quote and sets `run` to 2; the
// final append adds `b`.
void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = skip_plain(text, 0); i < text.size(); i = skip_plain(text, i + 1)) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Bytes that are not UTF-8 (a path or output taken as it came) are
      // written as U+FFFD: raw, they would make text no reader takes back.
      auto scalar = text::next_scalar(text, i);
      // A valid sequence leaves `run` alone and is copied later with the text around it. An
      // invalid one flushes what precedes it, writes the replacement and moves `run` past the bad
      // bytes.
      if (!scalar.valid) {
        out.append(text.data() + run, i - run);
        out.append("\xEF\xBF\xBD");
        run = i + scalar.length;
      }
      // The loop resumes at i + 1, so `i` must rest on the last byte of the sequence: three bytes
      // starting at 4 leave it at 6.
      i += scalar.length - 1;
      continue;
    }
    if (!needs_escape(c)) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\t': out.push_back('t'); break;
      case '\n': out.push_back('n'); break;
      case '\f': out.push_back('f'); break;
      case '\r': out.push_back('r'); break;
      default:
        out.append("u00");
        out.push_back(hex_digits[c >> 4]);
        out.push_back(hex_digits[c & 0xf]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_f64(std::string& out, double value) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  append_double(out, value, ExponentSign::always);
}

Output::Output(Layout layout) : layout_(layout) { buffer_.reserve(128); }

void Output::newline_and_indent() {
  buffer_.push_back('\n');
  buffer_.append(depth_ * 2, ' ');
}

ObjectWriter::ObjectWriter(Output& out) : out_(&out) {
  out_->buffer_.push_back('{');
  // The depth rises after the brace, so members are indented one level deeper than the line
  // holding it.
  ++out_->depth_;
}

// After this call the text is incomplete until exactly one value is appended. In compact layout, a
// first key `a` gives `"a":` and a second key `b` gives `,"b":`. Keys are escaped like any other
// string, but repeated keys are not detected.
std::string& ObjectWriter::member(std::string_view key) {
  std::string& buffer = out_->buffer_;
  if (!first_) buffer.push_back(',');
  first_ = false;
  if (out_->layout_ == Layout::pretty) out_->newline_and_indent();
  append_string(buffer, key);
  buffer.push_back(':');
  if (out_->layout_ == Layout::pretty) buffer.push_back(' ');
  return buffer;
}

// The depth drops first, so the brace lines up with the line that opened the object. If no member
// was written, first_ is still true and the line break is left out, giving `{}`.
void ObjectWriter::end() {
  --out_->depth_;
  if (out_->layout_ == Layout::pretty && !first_) out_->newline_and_indent();
  out_->buffer_.push_back('}');
}

void ObjectWriter::field_string(std::string_view key, std::string_view value) {
  append_string(member(key), value);
}

void ObjectWriter::field_opt_string(std::string_view key, const std::optional<std::string>& value) {
  if (value) {
    field_string(key, *value);
  } else {
    field_null(key);
  }
}

void ObjectWriter::field_u64(std::string_view key, std::uint64_t value) {
  append_unsigned(member(key), value);
}

void ObjectWriter::field_opt_u64(std::string_view key, std::optional<std::uint64_t> value) {
  if (value) {
    field_u64(key, *value);
  } else {
    field_null(key);
  }
}

void ObjectWriter::field_u128(std::string_view key, unsigned __int128 value) {
  append_u128(member(key), value);
}

void ObjectWriter::field_opt_u128(std::string_view key, std::optional<unsigned __int128> value) {
  if (value) {
    field_u128(key, *value);
  } else {
    field_null(key);
  }
}

void ObjectWriter::field_i64(std::string_view key, std::int64_t value) {
  append_signed(member(key), value);
}

void ObjectWriter::field_f64(std::string_view key, double value) { append_f64(member(key), value); }

void ObjectWriter::field_opt_f64(std::string_view key, std::optional<double> value) {
  if (value) {
    field_f64(key, *value);
  } else {
    field_null(key);
  }
}

void ObjectWriter::field_bool(std::string_view key, bool value) {
  member(key).append(value ? "true" : "false");
}

void ObjectWriter::field_null(std::string_view key) { member(key).append("null"); }

void ObjectWriter::field_value(std::string_view key, const Value& value) {
  // The returned buffer is not needed, because write_value() appends to the same one through the
  // shared output.
  member(key);
  write_value(*out_, value);
}

void ObjectWriter::field_opt_value(std::string_view key, const std::optional<Value>& value) {
  if (value) {
    field_value(key, *value);
  } else {
    field_null(key);
  }
}

void ObjectWriter::field_string_vec(std::string_view key, std::span<const std::string> values) {
  ArrayWriter list = field_array(key);
  for (const std::string& value : values) list.element_string(value);
  // The list must be closed here, as the writer's destruction does not do it. An empty span gives
  // `[]`.
  list.end();
}

void ObjectWriter::field_labels(std::string_view key,
                                const std::map<std::string, std::string>& labels) {
  ObjectWriter map = field_object(key);
  for (const auto& [name, value] : labels) map.field_string(name, value);
  map.end();
}

// The key and the opening brace are already written when this returns. Each writer tracks its own
// first entry, so use the returned one and not several copies of it, or separators would go
// missing.
ObjectWriter ObjectWriter::field_object(std::string_view key) {
  member(key);
  return ObjectWriter(*out_);
}

ArrayWriter ObjectWriter::field_array(std::string_view key) {
  member(key);
  return ArrayWriter(*out_);
}

ArrayWriter::ArrayWriter(Output& out) : out_(&out) {
  out_->buffer_.push_back('[');
  ++out_->depth_;
}

std::string& ArrayWriter::element() {
  std::string& buffer = out_->buffer_;
  if (!first_) buffer.push_back(',');
  first_ = false;
  if (out_->layout_ == Layout::pretty) out_->newline_and_indent();
  return buffer;
}

// Works as for objects: pretty output of two elements puts each on its own line and the bracket on
// a third, at the outer indentation.
void ArrayWriter::end() {
  --out_->depth_;
  if (out_->layout_ == Layout::pretty && !first_) out_->newline_and_indent();
  out_->buffer_.push_back(']');
}

void ArrayWriter::element_string(std::string_view value) { append_string(element(), value); }
void ArrayWriter::element_u64(std::uint64_t value) { append_unsigned(element(), value); }
void ArrayWriter::element_f64(double value) { append_f64(element(), value); }
void ArrayWriter::element_bool(bool value) { element().append(value ? "true" : "false"); }

void ArrayWriter::element_value(const Value& value) {
  element();
  write_value(*out_, value);
}

ObjectWriter ArrayWriter::element_object() {
  element();
  return ObjectWriter(*out_);
}

ArrayWriter ArrayWriter::element_array() {
  element();
  return ArrayWriter(*out_);
}

void write_value(Output& out, const Value& value) {
  std::string& buffer = out.buffer_;
  switch (value.type()) {
    case Value::value_t::null:
    // A discarded value, the parser's mark for a failed parse, is written as null so that the
    // output stays valid JSON.
    case Value::value_t::discarded:
      buffer.append("null");
      return;
    case Value::value_t::boolean:
      buffer.append(value.get<bool>() ? "true" : "false");
      return;
    case Value::value_t::number_unsigned:
      append_unsigned(buffer, value.get<std::uint64_t>());
      return;
    case Value::value_t::number_integer:
      append_signed(buffer, value.get<std::int64_t>());
      return;
    case Value::value_t::number_float:
      append_f64(buffer, value.get<double>());
      return;
    case Value::value_t::string:
      append_string(buffer, value.get_ref<const std::string&>());
      return;
    // Binary data has no JSON form, so its content is dropped and null takes its place.
    case Value::value_t::binary:
      buffer.append("null");
      return;
    case Value::value_t::array: {
      ArrayWriter list(out);
      // element_value() calls write_value() again, so the call stack grows with the nesting of the
      // value.
      for (const Value& element : value) list.element_value(element);
      list.end();
      return;
    }
    case Value::value_t::object: {
      ObjectWriter object(out);
      // Iterating the underlying object gives name and member together in held order. Names are
      // not compared, so an object that still holds repeats is written with them.
      for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
        object.field_value(key, member);
      }
      object.end();
      return;
    }
  }
}

std::string dump(const Value& value, Layout layout) {
  Output out(layout);
  write_value(out, value);
  // The output is local and about to go, so its buffer is moved out instead of copied.
  return out.take();
}

}  // namespace platform::json
