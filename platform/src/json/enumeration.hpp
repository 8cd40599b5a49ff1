#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "json/error.hpp"
#include "json/source.hpp"

namespace platform::json {

// What the single member of an enumeration's object form may hold.
enum class UnitValue { null, null_or_empty_object };

// Reads an enumeration value, given as a string naming it or as an object
// whose one member is named after it, and returns the index of the name in
// `names` (declaration order). Refusals: "unknown variant `x`, expected
// one of ..."; "invalid value: map, expected map with a single key"; a
// member value other than the unit form: "invalid type: {found}, expected
// unit"; any other value: "invalid type: {found}, expected string or map".
std::expected<std::size_t, Error> read_variant(Source& in, std::span<const std::string_view> names,
                                               UnitValue unit = UnitValue::null);

// read_variant with the enumeration E whose values are 0..N-1 in the order
// of Names: read_enum<Role, role_names>.
template <class E, const auto& Names, UnitValue Unit = UnitValue::null>
std::expected<E, Error> read_enum(Source& in) {
  auto index = read_variant(in, Names, Unit);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

}  // namespace platform::json
