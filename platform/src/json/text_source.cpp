/*
 * Reads values one at a time from JSON text, driving a scanner that holds the cursor. Each value
 * read goes through begin_value(), which first consumes a colon left over from next_key(). The
 * stack first_ holds one flag per open container, and its size doubles as the current nesting
 * depth. Callers open a container, ask next_element() or next_key() before each value, read or
 * skip exactly one value, and close the container once no more are reported.
 */
#include "json/text_source.hpp"

#include "json/messages.hpp"
#include "json/value.hpp"

namespace platform::json {

using std::unexpected;

// The flag is lowered before the colon is parsed, so peek() followed by a read consumes it once.
// For `"a":1`, next_key() stops after the name, peek() takes the colon and sees `1`, and
// read_number() then starts directly at `1`.
std::expected<int, Error> TextSource::begin_value() {
  if (colon_pending_) {
    colon_pending_ = false;
    if (auto colon = scanner_.parse_colon(); !colon) return unexpected(std::move(colon.error()));
  }
  return scanner_.peek_nonspace();
}

// Judges by the first byte alone and leaves it unread. The kind is therefore no promise that the
// value is well formed: `nope` is reported as null and fails only in read_null().
std::expected<Kind, Error> TextSource::peek() {
  auto c = begin_value();
  if (!c) return unexpected(std::move(c.error()));
  switch (*c) {
    case -1: return unexpected(scanner_.peek_error(syntax::eof_value));
    case 'n': return Kind::null;
    case 't':
    case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) return Kind::number;
      return unexpected(scanner_.peek_error(syntax::expected_value));
  }
}

// The first byte is eaten unchecked, so the caller must already have seen Kind::null from peek().
std::expected<void, Error> TextSource::read_null() {
  if (auto c = begin_value(); !c) return unexpected(std::move(c.error()));
  scanner_.eat();
  return scanner_.parse_ident("ull");
}

std::expected<bool, Error> TextSource::read_bool() {
  auto c = begin_value();
  if (!c) return unexpected(std::move(c.error()));
  scanner_.eat();
  // Any first byte other than `t` counts as the start of `false`, so this too relies on an earlier
  // peek().
  bool value = *c == 't';
  if (auto ident = scanner_.parse_ident(value ? "rue" : "alse"); !ident) {
    return unexpected(std::move(ident.error()));
  }
  return value;
}

std::expected<Number, Error> TextSource::read_number() {
  if (auto c = begin_value(); !c) return unexpected(std::move(c.error()));
  return scanner_.parse_number();
}

std::expected<std::string, Error> TextSource::read_string() {
  if (auto c = begin_value(); !c) return unexpected(std::move(c.error()));
  std::string text;
  if (auto parsed = scanner_.parse_string(text); !parsed) return unexpected(std::move(parsed.error()));
  return text;
}

std::expected<Value, Error> TextSource::read_value() {
  if (auto c = begin_value(); !c) return unexpected(std::move(c.error()));
  Value value;
  // The open containers are passed as the starting depth, so nesting inside the value counts
  // against the same limit as containers entered step by step.
  if (auto parsed = scanner_.parse_value(value, first_.size()); !parsed) {
    return unexpected(std::move(parsed.error()));
  }
  return value;
}

std::expected<Value, Error> TextSource::read_buffered() {
  if (auto c = begin_value(); !c) return unexpected(std::move(c.error()));
  Value value;
  // Keeps repeated names: `{"a":1,"a":2}` yields two members here, but a single `a` with value 2
  // from read_value().
  if (auto parsed = scanner_.parse_value(value, first_.size(), Repeats::keep); !parsed) {
    return unexpected(std::move(parsed.error()));
  }
  return value;
}

std::expected<void, Error> TextSource::skip_value() {
  if (auto c = begin_value(); !c) return unexpected(std::move(c.error()));
  return scanner_.skip_value();
}

std::expected<void, Error> TextSource::begin_array() {
  if (auto c = begin_value(); !c) return unexpected(std::move(c.error()));
  // With a limit of 3 and two containers open, 2 + 1 >= 3 refuses the third. The check comes
  // before the bracket is eaten, so the error points at the bracket itself.
  if (first_.size() + 1 >= scanner_.depth_limit()) return unexpected(scanner_.peek_error(syntax::recursion_limit));
  scanner_.eat();
  first_.push_back(true);
  return {};
}

std::expected<bool, Error> TextSource::next_element() {
  // An element of std::vector<bool> is a proxy that cannot bind to a bool reference, so the flag
  // is copied out and written back.
  bool first = first_.back();
  auto more = scanner_.next_element(first);
  first_.back() = first;
  return more;
}

// Also serves a caller that stops early. In `[1,2]` with only the 1 read, the comma leads to a
// "trailing characters" error. The container is popped only on success.
std::expected<void, Error> TextSource::end_array() {
  int c = scanner_.peek_nonspace();
  if (c == ']') {
    scanner_.eat();
    first_.pop_back();
    return {};
  }
  if (c == ',') {
    scanner_.eat();
    // The comma has to be eaten to see what follows it: `]` means a trailing comma, anything else
    // means content the caller did not read.
    if (scanner_.peek_nonspace() == ']') return unexpected(scanner_.peek_error(syntax::trailing_comma));
    return unexpected(scanner_.peek_error(syntax::trailing_characters));
  }
  if (c < 0) return unexpected(scanner_.peek_error(syntax::eof_list));
  return unexpected(scanner_.peek_error(syntax::trailing_characters));
}

std::expected<void, Error> TextSource::begin_object() {
  if (auto c = begin_value(); !c) return unexpected(std::move(c.error()));
  if (first_.size() + 1 >= scanner_.depth_limit()) return unexpected(scanner_.peek_error(syntax::recursion_limit));
  scanner_.eat();
  first_.push_back(true);
  return {};
}

// The returned view points into key_, which the next call overwrites, even one made for a nested
// object. Copy the name if it must outlive that.
std::expected<std::optional<std::string_view>, Error> TextSource::next_key() {
  bool first = first_.back();
  auto more = scanner_.next_member(first);
  first_.back() = first;
  if (!more) return unexpected(std::move(more.error()));
  if (!*more) return std::nullopt;
  if (auto key = scanner_.parse_string(key_); !key) return unexpected(std::move(key.error()));
  // The colon is read with the value, so that a refusal of the name itself
  // (a repeated member) stops right after it.
  colon_pending_ = true;
  return std::string_view(key_);
}

std::expected<void, Error> TextSource::end_object() {
  int c = scanner_.peek_nonspace();
  if (c == '}') {
    scanner_.eat();
    first_.pop_back();
    return {};
  }
  // Unlike end_array(), this does not look past the comma, so members left unread are reported as
  // a trailing comma too.
  if (c == ',') return unexpected(scanner_.peek_error(syntax::trailing_comma));
  if (c < 0) return unexpected(scanner_.peek_error(syntax::eof_object));
  return unexpected(scanner_.peek_error(syntax::trailing_characters));
}

// Scalars are consumed so that the message can show the value and the position falls after it.
// Lists and objects are named without being entered. A malformed scalar returns its own syntax
// error instead of a type mismatch.
Error TextSource::invalid_type(std::string_view expected) {
  auto c = begin_value();
  if (!c) return std::move(c.error());
  std::string found;
  switch (*c) {
    case -1:
      return scanner_.peek_error(syntax::eof_value);
    case 'n':
      scanner_.eat();
      if (auto ident = scanner_.parse_ident("ull"); !ident) return std::move(ident.error());
      found = "null";
      break;
    case 't':
    case 'f': {
      // Nothing has been eaten yet and the colon flag is already down, so read_bool() can start
      // over from the same byte.
      auto value = read_bool();
      if (!value) return std::move(value.error());
      found = found_bool(*value);
      break;
    }
    case '"': {
      auto text = read_string();
      if (!text) return std::move(text.error());
      found = found_string(*text);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (*c != '-' && (*c < '0' || *c > '9')) return scanner_.peek_error(syntax::expected_value);
      auto number = scanner_.parse_number();
      if (!number) return std::move(number.error());
      found = std::visit(
          [](auto n) {
            if constexpr (std::is_same_v<decltype(n), double>) {
              return found_float(n);
            } else {
              return found_integer(n);
            }
          },
          *number);
    }
  }
  // The namespace qualifier is needed: unqualified, the name would find this member function,
  // which takes one argument.
  return json::invalid_type(found, expected).located(scanner_.position());
}

Error TextSource::locate(Error error) const { return std::move(error).located(scanner_.position()); }

std::expected<void, Error> TextSource::finish() { return scanner_.finish(); }

}  // namespace platform::json
