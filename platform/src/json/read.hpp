#pragma once

#include <expected>
#include <string_view>

#include "json/readers.hpp"
#include "json/text_source.hpp"
#include "json/value.hpp"
#include "json/value_source.hpp"

namespace platform::json {

// Reads a whole JSON text with `read`: optional whitespace, one value,
// optional whitespace. Errors carry " at line L column C" (Error::text()).
template <class T>
std::expected<T, Error> from_text(std::string_view text, Reader<T> read) {
  TextSource in(text);
  auto result = read(in);
  if (!result) return result;
  if (auto end = in.finish(); !end) return std::unexpected(std::move(end.error()));
  return result;
}

// Reads a parsed value with `read`, taking its contents over. Errors carry
// no position.
template <class T>
std::expected<T, Error> from_value(Value value, Reader<T> read) {
  ValueSource in(value);
  return read(in);
}

}  // namespace platform::json
