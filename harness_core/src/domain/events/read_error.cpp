/*
 * Builds the one-line texts of ReadError and reads enumeration words, unsigned integers and
 * strings out of parsed JSON. The read functions test the JSON type first and return the value on
 * a match. On a mismatch they hand back an error built by invalid_type or invalid_value, where
 * describe_found supplies the wording for the value met. Nothing here throws on a wrong type,
 * because each typed access follows a check of that type.
 */
#include "domain/events/read_error.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace tavrin_core::domain::events {

namespace {

// fmt would write `nan` for a NaN, so non-finite values are spelled by hand; `value != value`
// holds for NaN alone.
std::string float_text(double value) {
    if (!std::isfinite(value)) {
        return value != value ? "NaN" : (value > 0 ? "inf" : "-inf");
    }
    std::string text = fmt::format("{}", value);
    // A whole value still reads as a floating-point number, as the reader saw it.
    if (text.find_first_of(".eE") == std::string::npos) {
        // For example 2.0 is formatted as `2` and becomes `2.0`, while 1e20 gives `1e+20` and
        // stays as it is.
        text += ".0";
    }
    return text;
}

// Two words read "`a` or `b`"; any other count takes the "one of" form, so three give "one of `a`,
// `b`, `c`".
std::string word_list(std::span<const std::string_view> words) {
    std::string list;
    if (words.size() == 2) {
        return fmt::format("`{}` or `{}`", words[0], words[1]);
    }
    list = "one of ";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) {
            list += ", ";
        }
        list += fmt::format("`{}`", words[i]);
    }
    return list;
}

}  // namespace

std::string describe_found(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case Json::value_t::string:
            return fmt::format("string \"{}\"", value.get_ref<const std::string&>());
        case Json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

ReadError invalid_type(const Json& found, std::string_view expected) {
    return {fmt::format("invalid type: {}, expected {}", describe_found(found), expected)};
}

ReadError invalid_value(std::string_view found, std::string_view expected) {
    return {fmt::format("invalid value: {}, expected {}", found, expected)};
}

ReadError invalid_length(std::size_t length, std::string_view expected) {
    return {fmt::format("invalid length {}, expected {}", length, expected)};
}

ReadError missing_field(std::string_view name) {
    return {fmt::format("missing field `{}`", name)};
}

// The index returned is the position in `words`, so a caller that turns it into an enumerator must
// list the words in enumerator order.
std::expected<std::size_t, ReadError> read_variant(const Json& value,
                                                   std::span<const std::string_view> words) {
    auto match = [&](std::string_view text) -> std::expected<std::size_t, ReadError> {
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (words[i] == text) {
                return i;
            }
        }
        return std::unexpected(
            ReadError{fmt::format("unknown variant `{}`, expected {}", text, word_list(words))});
    };
    if (value.is_string()) {
        return match(value.get_ref<const std::string&>());
    }
    if (value.is_object()) {
        if (value.size() != 1) {
            return std::unexpected(invalid_value("map", "map with a single key"));
        }
        auto member = value.items().begin();
        // The name is checked before the value: {"bogus": 5} reports an unknown variant, not a
        // wrong type.
        auto index = match(member.key());
        if (!index) {
            return index;
        }
        if (!member.value().is_null()) {
            return std::unexpected(invalid_type(member.value(), "unit"));
        }
        return index;
    }
    return std::unexpected(invalid_type(value, "string or map"));
}

std::expected<std::uint64_t, ReadError> read_unsigned(const Json& value,
                                                      std::string_view type_name) {
    // Tested before the signed case because is_number_integer is also true for unsigned values,
    // and those above the int64 maximum would not survive a read as int64.
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    // A non-negative number can still be stored as signed, for instance when it was built from an
    // int, so 5 is accepted here and -5 is an invalid value.
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if (number >= 0) {
            return static_cast<std::uint64_t>(number);
        }
        return std::unexpected(invalid_value(fmt::format("integer `{}`", number), type_name));
    }
    return std::unexpected(invalid_type(value, type_name));
}

std::expected<std::string, ReadError> read_string(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return std::unexpected(invalid_type(value, "a string"));
}

}  // namespace tavrin_core::domain::events
