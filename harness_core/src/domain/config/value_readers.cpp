/*
 * Turns single TOML nodes into typed C++ values and refuses a node of another kind instead of
 * converting it. The readers test the kind first and take their refusals from the shared error
 * builders, which mark the node that failed. Unsigned integers share one range-checked template,
 * while lists and maps pass their items through the string reader. The reader for free-form values
 * recurses through arrays and tables and gives up at the first value it cannot hold.
 */
#include "domain/config/value_readers.hpp"

#include <limits>

#include "domain/config/toml_reading.hpp"
#include "domain/history/history_labels.hpp"

namespace tavrin_core::domain::config {

namespace {

// An integer of the right kind but out of range is an invalid value, as long as it fits 64 bits; a
// wider one is refused through `invalid_type`, which also words the overflow case.
template <typename Unsigned>
TomlResult<Unsigned> read_unsigned(const TomlNode& value, std::string_view expected)
{
    if (value.kind != TomlKind::integer) {
        return std::unexpected(invalid_type(value, expected));
    }
    switch (value.integer_range) {
    case IntegerRange::i64:
        break;
    case IntegerRange::u64:
        // Compared before the cast, which would otherwise drop the high bits. 2^63 is refused for
        // a 32-bit target and accepted for a 64-bit one.
        if (value.wide_unsigned > std::numeric_limits<Unsigned>::max()) {
            return std::unexpected(invalid_value(value, expected));
        }
        return static_cast<Unsigned>(value.wide_unsigned);
    default:
        return std::unexpected(invalid_type(value, expected));
    }
    // The sign has to be tested first: -1 cast to 64 unsigned bits is 2^64-1, which would pass the
    // limit of a 64-bit target.
    if (value.integer < 0 ||
        static_cast<std::uint64_t>(value.integer) > std::numeric_limits<Unsigned>::max()) {
        return std::unexpected(invalid_value(value, expected));
    }
    return static_cast<Unsigned>(value.integer);
}

// Holds `value` as written, or fails at the first integer that does not fit
// a signed 64-bit value.
TomlResult<TomlValue> raw_value(const TomlNode& value)
{
    switch (value.kind) {
    case TomlKind::string: return TomlValue{value.text};
    case TomlKind::integer:
        switch (value.integer_range) {
        case IntegerRange::i64: return TomlValue{value.integer};
        // The held form has only a signed 64-bit integer, so values from 2^63 to 2^64-1 have no
        // place in it.
        case IntegerRange::u64: return std::unexpected(toml_error("u64 value was too large", value.span));
        default: return std::unexpected(invalid_type(value, "any valid TOML value"));
        }
    case TomlKind::floating:
        if (value.floating_overflow) {
            return std::unexpected(float_overflow(value));
        }
        return TomlValue{value.floating};
    case TomlKind::boolean: return TomlValue{value.boolean};
    // The wrapper type keeps a date-time distinct from a string with the same text.
    case TomlKind::datetime: return TomlValue{TomlDateTime{value.text}};
    case TomlKind::array: {
        TomlValue::Array items;
        for (const auto& item : value.items) {
            auto held = raw_value(item);
            if (!held) {
                // The error passes up unchanged: its span marks the nested value, but no keys are
                // added to its path, here or in the table case.
                return held;
            }
            items.push_back(std::move(*held));
        }
        return TomlValue{std::move(items)};
    }
    case TomlKind::table: {
        TomlValue::Table entries;
        // Walking in key order gives `TomlValue::Table` the ascending order it requires, whatever
        // order the file used.
        for (const TomlEntry* entry : entries_by_key(value)) {
            auto held = raw_value(entry->value);
            if (!held) {
                return held;
            }
            entries.emplace_back(entry->key, std::move(*held));
        }
        return TomlValue{std::move(entries)};
    }
    }
    return TomlValue{TomlValue::Table{}};
}

}  // namespace

TomlResult<std::string> deserialize_string(const TomlNode& value)
{
    if (value.kind != TomlKind::string) {
        return std::unexpected(invalid_type(value, "a string"));
    }
    return value.text;
}

TomlResult<std::vector<std::string>> deserialize_string_list(const TomlNode& value)
{
    if (value.kind != TomlKind::array) {
        return std::unexpected(invalid_type(value, "a sequence"));
    }
    std::vector<std::string> texts;
    texts.reserve(value.items.size());
    for (const auto& item : value.items) {
        auto text = deserialize_string(item);
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        texts.push_back(std::move(*text));
    }
    return texts;
}

TomlResult<StringMap> deserialize_string_map(const TomlNode& value)
{
    if (value.kind == TomlKind::datetime) {
        // Recurses once at most, since the converted node is a table.
        return deserialize_string_map(datetime_as_table(value));
    }
    if (value.kind != TomlKind::table) {
        return std::unexpected(invalid_type(value, "a map"));
    }
    StringMap map;
    for (const TomlEntry* entry : entries_by_key(value)) {
        auto text = deserialize_string(entry->value);
        if (!text) {
            // Only the key is added, because the error from `deserialize_string` already points at
            // the entry's value.
            text.error().under_key(entry->key);
            return std::unexpected(std::move(text.error()));
        }
        map.emplace(entry->key, std::move(*text));
    }
    return map;
}

TomlResult<TomlValue> deserialize_toml_value(const TomlNode& value)
{
    return raw_value(value);
}

TomlResult<bool> deserialize_bool(const TomlNode& value)
{
    if (value.kind != TomlKind::boolean) {
        return std::unexpected(invalid_type(value, "a boolean"));
    }
    return value.boolean;
}

TomlResult<std::uint32_t> deserialize_u32(const TomlNode& value)
{
    return read_unsigned<std::uint32_t>(value, "u32");
}

TomlResult<std::uint64_t> deserialize_u64(const TomlNode& value)
{
    return read_unsigned<std::uint64_t>(value, "u64");
}

// The limit follows the platform's `std::size_t`, so it is 4294967295 where that type has 32 bits.
TomlResult<std::size_t> deserialize_usize(const TomlNode& value)
{
    return read_unsigned<std::size_t>(value, "usize");
}

TomlResult<StringMap> deserialize_history_labels(const TomlNode& value)
{
    auto labels = deserialize_string_map(value);
    if (!labels) {
        return labels;
    }
    // The rule is checked on the finished map, after every value has proved to be a string. Its
    // message comes without a position, so the whole table is marked.
    if (auto checked = history::validate_history_labels(*labels); !checked) {
        return std::unexpected(toml_error(std::move(checked.error()), value.span));
    }
    return labels;
}

}  // namespace tavrin_core::domain::config
