/*
 * Implements the basic readers on one pattern: peek at the kind, refuse a wrong one with the
 * expected word, then consume the value. A failure of the source itself is handed on unchanged.
 * Integers go through the read_integer template, which takes its range from the result type.
 */
#include "json/readers.hpp"

#include "json/value.hpp"

namespace platform::json {

using std::unexpected;

std::expected<std::string, Error> read_string(Source& in) {
  auto kind = in.peek();
  if (!kind) return unexpected(std::move(kind.error()));
  if (*kind != Kind::string) return unexpected(in.invalid_type("a string"));
  return in.read_string();
}

std::expected<bool, Error> read_bool(Source& in) {
  auto kind = in.peek();
  if (!kind) return unexpected(std::move(kind.error()));
  if (*kind != Kind::boolean) return unexpected(in.invalid_type("a boolean"));
  return in.read_bool();
}

std::expected<std::uint32_t, Error> read_u32(Source& in) { return read_integer<std::uint32_t>(in, "u32"); }
std::expected<std::uint64_t, Error> read_u64(Source& in) { return read_integer<std::uint64_t>(in, "u64"); }
// Same range as read_u64; only the word in the refusal differs.
std::expected<std::uint64_t, Error> read_usize(Source& in) { return read_integer<std::uint64_t>(in, "usize"); }
std::expected<std::int32_t, Error> read_i32(Source& in) { return read_integer<std::int32_t>(in, "i32"); }
std::expected<std::int64_t, Error> read_i64(Source& in) { return read_integer<std::int64_t>(in, "i64"); }

std::expected<unsigned __int128, Error> read_u128(Source& in) {
  // The reader holds at most 64 bits, so the range check is u64's.
  auto value = read_integer<std::uint64_t>(in, "u128");
  if (!value) return unexpected(std::move(value.error()));
  // Widening from 64 bits cannot lose anything.
  return static_cast<unsigned __int128>(*value);
}

std::expected<double, Error> read_f64(Source& in) {
  auto kind = in.peek();
  if (!kind) return unexpected(std::move(kind.error()));
  if (*kind != Kind::number) return unexpected(in.invalid_type("f64"));
  auto number = in.read_number();
  if (!number) return unexpected(std::move(number.error()));
  // The number may be held as any of three types. Integers beyond 2^53 can be rounded:
  // 9007199254740993 becomes 9007199254740992.
  return std::visit([](auto n) { return static_cast<double>(n); }, *number);
}

// No peek is needed, as no kind is refused.
std::expected<Value, Error> read_any(Source& in) { return in.read_value(); }

std::expected<std::map<std::string, std::string>, Error> read_string_map(Source& in) {
  auto kind = in.peek();
  if (!kind) return unexpected(std::move(kind.error()));
  if (*kind != Kind::object) return unexpected(in.invalid_type("a map"));
  if (auto begin = in.begin_object(); !begin) return unexpected(std::move(begin.error()));
  std::map<std::string, std::string> map;
  for (;;) {
    auto key = in.next_key();
    if (!key) return unexpected(std::move(key.error()));
    // An empty key marks the end of the object, unlike an error, which is handled above.
    if (!*key) break;
    // Copied before read_string moves the source on, so the name does not depend on the source's
    // storage.
    std::string name(**key);
    auto value = read_string(in);
    if (!value) return unexpected(std::move(value.error()));
    // A repeated key is no error here, and the last value wins: {"a":"1","a":"2"} gives a = 2.
    // Record, by contrast, refuses repeated members.
    map.insert_or_assign(std::move(name), std::move(*value));
  }
  if (auto end = in.end_object(); !end) return unexpected(std::move(end.error()));
  return map;
}

}  // namespace platform::json
