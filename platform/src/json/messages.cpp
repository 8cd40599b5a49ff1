/*
 * Composes the wording of refusals: the found_ functions describe the offending value,
 * variant_list the accepted names, and the Error builders join such pieces into one sentence. The
 * results have no position; readers pass them through Source::locate for that. Text taken from the
 * input is escaped before it enters a message, while the builders insert `found` and `expected`
 * exactly as given.
 */
#include "json/messages.hpp"

#include <cmath>

#include <fmt/format.h>

#include "json/float_text.hpp"
#include "json/value.hpp"

namespace platform::json {

std::string found_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string found_integer(std::uint64_t value) { return fmt::format("integer `{}`", value); }

std::string found_integer(std::int64_t value) { return fmt::format("integer `{}`", value); }

std::string found_float(double value) {
  std::string text = "floating point `";
  // NaN and infinities are spelled out here because append_double takes finite values only.
  if (std::isnan(value)) {
    text += "NaN";
  } else if (std::isinf(value)) {
    text += value < 0 ? "-inf" : "inf";
  } else {
    // With when_negative a large value reads `1e16`, without the plus sign.
    append_double(text, value, ExponentSign::when_negative);
  }
  text += '`';
  return text;
}

namespace {

// Appends `text` with every control character escaped, C1 controls (U+0080
// to U+009F) included, so that a value from a child process cannot steer
// the terminal that shows the message.
enum class Quotes { escaped, kept };

void append_escaped(std::string& out, std::string_view text, Quotes quotes) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and fail
    // the comparisons below.
    auto c = static_cast<unsigned char>(text[i]);
    // Needed where the text stands between double quotes, so that a"b shows as a\"b and its end
    // stays clear. Names stand between backticks and keep both characters.
    if (quotes == Quotes::escaped && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      // Other bytes pass unchanged, which keeps the remaining multi-byte characters whole.
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string found_string(std::string_view text) {
  std::string found = "string \"";
  append_escaped(found, text, Quotes::escaped);
  found += '"';
  return found;
}

std::string found_text(const Value& value) {
  switch (value.type()) {
    case Value::value_t::boolean: return found_bool(value.get<bool>());
    // Unsigned and signed integers are fetched separately, so values above the int64 maximum keep
    // their true number.
    case Value::value_t::number_unsigned: return found_integer(value.get<std::uint64_t>());
    case Value::value_t::number_integer: return found_integer(value.get<std::int64_t>());
    case Value::value_t::number_float: return found_float(value.get<double>());
    case Value::value_t::string: return found_string(value.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "null";
  }
}

std::string variant_list(std::span<const std::string_view> names) {
  // An empty list still has to yield text, as unknown_variant puts the result straight after
  // "expected".
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string list = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) list += ", ";
    list += fmt::format("`{}`", names[i]);
  }
  return list;
}

std::string struct_with_elements(std::string_view name, std::size_t count) {
  return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

// Inserts both texts unescaped, so a string from the input must go through found_string first.
Error invalid_type(std::string_view found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Error invalid_value(std::string_view found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", found, expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}

Error missing_field(std::string_view name) {
  return Error(fmt::format("missing field `{}`", name));
}

// The name is not escaped: Record passes the declared name here, not the input's spelling.
Error duplicate_field(std::string_view name) {
  return Error(fmt::format("duplicate field `{}`", name));
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string shown;
  // The name comes from the input, so controls are escaped; the accepted names are listed as
  // declared.
  append_escaped(shown, name, Quotes::kept);
  return Error(fmt::format("unknown variant `{}`, expected {}", shown, variant_list(names)));
}

Error unknown_field(std::string_view name, std::span<const std::string_view> names) {
  std::string shown;
  append_escaped(shown, name, Quotes::kept);
  // The empty case is handled here because variant_list would speak of variants.
  const std::string expected = names.empty() ? std::string("there are no fields") : variant_list(names);
  return Error(fmt::format("unknown field `{}`, expected {}", shown, expected));
}

}  // namespace platform::json
