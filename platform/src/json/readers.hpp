#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "json/error.hpp"
#include "json/messages.hpp"
#include "json/source.hpp"

namespace platform::json {

// A reader of one kind of value: consumes the source's next value.
template <class T>
using Reader = std::expected<T, Error> (*)(Source&);

// The value readers. Each refuses a value of another JSON kind with
// "invalid type: {found}, expected {word}", the word given here.
std::expected<std::string, Error> read_string(Source& in);  // "a string"
std::expected<bool, Error> read_bool(Source& in);           // "a boolean"

// Integers refuse a float (even 5.0) as an invalid type and an integer out
// of range as "invalid value: integer `N`, expected {word}".
std::expected<std::uint32_t, Error> read_u32(Source& in);       // "u32"
std::expected<std::uint64_t, Error> read_u64(Source& in);       // "u64"
std::expected<std::uint64_t, Error> read_usize(Source& in);     // "usize"
std::expected<unsigned __int128, Error> read_u128(Source& in);  // "u128", at most 64 bits read
std::expected<std::int32_t, Error> read_i32(Source& in);        // "i32"
std::expected<std::int64_t, Error> read_i64(Source& in);        // "i64"

// Any number; an integer becomes the nearest double.
std::expected<double, Error> read_f64(Source& in);  // "f64"

// Any well-formed value, whole.
std::expected<Value, Error> read_any(Source& in);

// An object whose member values are strings, ordered by key: "a map" for a
// non-object, "a string" for a bad member value.
std::expected<std::map<std::string, std::string>, Error> read_string_map(Source& in);

// An integer of type T within its range; `expected` names the kind.
template <class T>
std::expected<T, Error> read_integer(Source& in, std::string_view expected);

// The value type a reader gives.
template <auto Read>
using read_type = typename std::invoke_result_t<decltype(Read), Source&>::value_type;

// null gives none; anything else goes to Read.
template <auto Read>
std::expected<std::optional<read_type<Read>>, Error> read_optional(Source& in) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == Kind::null) {
    if (auto null = in.read_null(); !null) return std::unexpected(std::move(null.error()));
    return std::optional<read_type<Read>>();
  }
  auto value = Read(in);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<read_type<Read>>(std::move(*value));
}

// A list whose elements Read reads in turn ("a sequence" for anything else,
// null included); the first refused element is the list's error.
template <auto Read>
std::expected<std::vector<read_type<Read>>, Error> read_list(Source& in) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Kind::array) return std::unexpected(in.invalid_type("a sequence"));
  if (auto begin = in.begin_array(); !begin) return std::unexpected(std::move(begin.error()));
  std::vector<read_type<Read>> list;
  for (;;) {
    auto more = in.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto element = Read(in);
    if (!element) return std::unexpected(std::move(element.error()));
    list.push_back(std::move(*element));
  }
  if (auto end = in.end_array(); !end) return std::unexpected(std::move(end.error()));
  return list;
}

template <class T>
std::expected<T, Error> read_integer(Source& in, std::string_view expected) {
  auto kind = in.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Kind::number) return std::unexpected(in.invalid_type(expected));
  auto number = in.read_number();
  if (!number) return std::unexpected(std::move(number.error()));
  if (auto* u = std::get_if<std::uint64_t>(&*number)) {
    if (static_cast<unsigned __int128>(*u) <= static_cast<unsigned __int128>(std::numeric_limits<T>::max())) {
      return static_cast<T>(*u);
    }
    return std::unexpected(in.locate(invalid_value(found_integer(*u), expected)));
  }
  if (auto* i = std::get_if<std::int64_t>(&*number)) {
    if constexpr (std::is_signed_v<T>) {
      if (*i >= std::numeric_limits<T>::min()) return static_cast<T>(*i);
    }
    return std::unexpected(in.locate(invalid_value(found_integer(*i), expected)));
  }
  return std::unexpected(in.locate(invalid_type(found_float(std::get<double>(*number)), expected)));
}

}  // namespace platform::json
