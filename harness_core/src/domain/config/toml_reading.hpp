#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "domain/config/toml_document.hpp"

// The reading rules shared by every record of the configuration files: how a
// value is described when it has the wrong kind, how members are matched to
// keys, and how enumerations and array-form records are read.
namespace tavrin_core::domain::config {

// Returns how a refusal describes `value`: "string \"x\"", "integer `5`"
// (with " as i128" or " as u128" after an integer beyond the 64-bit ranges),
// "floating point `1.5`", "boolean `true`", "sequence", or "map" (tables and
// date-times).
std::string describe_value(const TomlNode& value);

// "integer number overflowed", pointing at `value`.
TomlError integer_overflow(const TomlNode& value);
// "floating-point number overflowed", pointing at `value`.
TomlError float_overflow(const TomlNode& value);
// "invalid type: {found}, expected {expected}", pointing at `value`; for an
// integer beyond 128 bits "integer number overflowed", for a float beyond the
// 64-bit range "floating-point number overflowed".
TomlError invalid_type(const TomlNode& value, std::string_view expected);
// "invalid value: {found}, expected {expected}", pointing at `value`.
TomlError invalid_value(const TomlNode& value, std::string_view expected);
// "invalid length {count}, expected {expected}", pointing at `where`.
TomlError invalid_length(std::size_t count, std::string_view expected, Span where);

// "missing field `{name}`", pointing at `where` (the record).
TomlError missing_field(std::string_view name, Span where);

// Returns the names, each in backquotes: two joined by " or ", three or more
// as "one of " and the names separated by ", ".
std::string expected_names(std::span<const std::string_view> names);

// The error for a name that is none of `names`: "unknown variant `{}`,
// expected {}", pointing at `where`.
TomlError unknown_variant(std::string_view name, std::span<const std::string_view> names, Span where);

// A record's name and its member names in declaration order.
struct RecordShape {
    std::string_view name;                  // "HookEntry", ...
    std::span<const std::string_view> fields;
};

// Returns the index of the member named `key` (byte for byte, no alias), or
// "unknown field `{}`, expected {}" without a position.
TomlResult<std::size_t> visit_field(const RecordShape& shape, std::string_view key);

// Returns how a date-time is seen where a table is read: a table with the
// single string entry "$datetime", both spanning the date-time. Any other
// value is returned unchanged.
TomlNode datetime_as_table(const TomlNode& value);

// Reads the members of a table-form record: keys in ascending byte order, each
// matched by `visit_field`, a repeated member refused with "duplicate field
// `{}`", each value handed to `read_member(index, value)`. An error from a
// member's value gets the value's span when it has none and the key in front
// of its key path. Returns which members were met.
TomlResult<std::vector<bool>> read_members(
    const RecordShape& shape, const TomlNode& table,
    const std::function<TomlResult<void>(std::size_t, const TomlNode&)>& read_member);

// Reads the elements of an array-form record one at a time, in order.
class ElementCursor {
public:
    explicit ElementCursor(const TomlNode& array) : array_(array) {}

    // Returns the next element read by `reader`, or nothing at the end of the
    // array. An error without a span gets the element's span.
    template <typename Reader>
    auto next(Reader&& reader) -> TomlResult<std::optional<typename std::invoke_result_t<Reader, const TomlNode&>::value_type>>
    {
        if (taken_ >= array_.items.size()) {
            return std::nullopt;
        }
        const TomlNode& element = array_.items[taken_++];
        auto read = reader(element);
        if (!read) {
            read.error().at_if_unplaced(element.span);
            return std::unexpected(std::move(read.error()));
        }
        return std::move(*read);
    }

    // As `next`, but the end of the array fails with "invalid length {taken},
    // expected {expecting}", pointing at the whole array.
    template <typename Reader>
    auto next_required(Reader&& reader, std::string_view expecting)
        -> TomlResult<typename std::invoke_result_t<Reader, const TomlNode&>::value_type>
    {
        auto read = next(std::forward<Reader>(reader));
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        if (!*read) {
            return std::unexpected(invalid_length(taken_, expecting, array_.span));
        }
        return std::move(**read);
    }

    // Returns how many elements have been taken so far.
    std::size_t taken() const { return taken_; }

private:
    const TomlNode& array_;
    std::size_t taken_ = 0;
};

// Moves a successful read into `member` (a value or an optional); passes an
// error on.
template <typename T, typename Member>
TomlResult<void> assign(TomlResult<T> read, Member& member)
{
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    member = std::move(*read);
    return {};
}

// Reads an enumeration from a name string or from a table with one entry whose
// key is the name and whose value is an empty table or array. Returns the
// index of the name in `names`.
TomlResult<std::size_t> read_enumeration(const TomlNode& value, std::span<const std::string_view> names);

}  // namespace tavrin_core::domain::config
