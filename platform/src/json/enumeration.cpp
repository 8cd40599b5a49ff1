/*
 * Reads an enumeration value by peeking at its kind, taking the name from the string or from the
 * object's only member, and looking that name up in the caller's list. Both forms share one
 * lookup, so an unknown name is refused in the same words either way.
 */
#include "json/enumeration.hpp"

#include <algorithm>

#include "json/messages.hpp"
#include "json/value.hpp"

namespace platform::json {

using std::unexpected;

namespace {

std::expected<std::size_t, Error> identify(const Source& in, std::string_view name,
                                           std::span<const std::string_view> names) {
  // Names compare byte for byte, so letter case counts.
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return unexpected(in.locate(unknown_variant(name, names)));
  return static_cast<std::size_t>(it - names.begin());
}

}  // namespace

std::expected<std::size_t, Error> read_variant(Source& in, std::span<const std::string_view> names,
                                               UnitValue unit) {
  auto kind = in.peek();
  if (!kind) return unexpected(std::move(kind.error()));
  if (*kind == Kind::string) {
    auto name = in.read_string();
    if (!name) return unexpected(std::move(name.error()));
    return identify(in, *name, names);
  }
  if (*kind != Kind::object) return unexpected(in.invalid_type("string or map"));

  // The member count is judged before any name, so the object is taken
  // whole, a repeated name counting twice.
  auto object = in.read_buffered();
  if (!object) return unexpected(std::move(object.error()));
  // A reference into `object`, which must outlive `name` and `value` below.
  const auto& members = object->get_ref<const Value::object_t&>();
  if (members.size() != 1) return unexpected(in.locate(invalid_value("map", "map with a single key")));
  const auto& [name, value] = *members.begin();
  // The name is judged before its value: {"x": 5} with `x` undeclared is an unknown variant, not
  // an invalid type.
  auto index = identify(in, name, names);
  if (!index) return index;
  // An empty array is also empty(), hence the is_object test: {"a": []} is refused in both modes.
  bool is_unit = value.is_null() || (unit == UnitValue::null_or_empty_object && value.is_object() &&
                                     value.empty());
  if (!is_unit) return unexpected(in.locate(invalid_type(found_text(value), "unit")));
  return index;
}

}  // namespace platform::json
