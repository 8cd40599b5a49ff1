#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "domain/events/json_value.hpp"

namespace tavrin_core::domain::events {

// Why a record could not be read from a parsed JSON value: one line of text.
struct ReadError {
    std::string message;
    bool operator==(const ReadError&) const = default;
};

// How a reader names a value it did not expect: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_found(const Json& value);

// "invalid type: {found}, expected {expected}".
ReadError invalid_type(const Json& found, std::string_view expected);

// "invalid value: {found}, expected {expected}".
ReadError invalid_value(std::string_view found, std::string_view expected);

// "invalid length {length}, expected {expected}".
ReadError invalid_length(std::size_t length, std::string_view expected);

// "missing field `{name}`".
ReadError missing_field(std::string_view name);

// Reads an enumeration written as one of `words` (exact, case-sensitive) or as
// an object whose only member is named after a word and holds null. Gives the
// index of the word, or the unknown-variant, invalid-value or invalid-type
// error naming the words in order.
std::expected<std::size_t, ReadError> read_variant(const Json& value,
                                                   std::span<const std::string_view> words);

// A JSON integer without fraction or exponent that is not negative: its value.
// Fails with the invalid-type error (or invalid-value for a negative integer)
// naming `type_name` as expected.
std::expected<std::uint64_t, ReadError> read_unsigned(const Json& value,
                                                      std::string_view type_name);

// A JSON string's text, else the invalid-type error ("a string").
std::expected<std::string, ReadError> read_string(const Json& value);

}  // namespace tavrin_core::domain::events
