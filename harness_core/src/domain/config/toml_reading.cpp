/*
 * Words the errors of TOML reading and supplies the steps that record and enumeration readers
 * share. Builders that quote what was found take its wording from `describe_value`, so a value
 * reads the same in type and range refusals. `read_members` walks a table, resolves each key
 * through `visit_field` and hands the value to a callback. An error coming back gains a position
 * if it has none and then the key, so a nested fault collects its key path from the inside
 * outwards. No state is kept between calls.
 */
#include "domain/config/toml_reading.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tavrin_core::domain::config {

namespace {

// Callers can see this key: a date-time read as a string map comes out as one entry stored under
// it.
constexpr std::string_view datetime_marker = "$datetime";

std::string toml_string(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because where `char` is signed a byte such as 0xC2 would be negative and pass
        // for a control below 0x20.
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
        // Each `continue` here moves on to the next byte of the loop, past the range checks and
        // the plain copy below.
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\n': out += "\\n"; continue;
        case '\0': out += "\\0"; continue;
        default: break;
        }
        if (byte < 0x20 || byte == 0x7F) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", byte);
            out += buffer;
        } else if (byte == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080 to U+009F: the C1 controls.
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
            out += buffer;
            // The second byte is already written as part of the escape; without this step it would
            // be copied again as a stray byte.
            ++i;
        } else {
            out += text[i];
        }
    }
    out += '"';
    return out;
}

// A float in plain decimal notation, never with an exponent, with ".0" when
// it has no fractional digits.
std::string plain_float(double value)
{
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    // Fixed notation can be long: the largest doubles have 309 integer digits, and the smallest
    // need over 320 places after the point. 400 bytes hold either with a sign, so the result's
    // error code is not consulted.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    // `to_chars` writes no terminating zero, so the end comes from the returned pointer. The value
    // 1e21 gives 22 digits here and gets ".0" below.
    std::string text(buffer, result.ptr);
    if (text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

// The kind words used by `read_enumeration`. They differ from those of `describe_value`, which
// says "map" and "sequence" where this says "table" and "array".
std::string_view kind_name(const TomlNode& value)
{
    switch (value.kind) {
    case TomlKind::string: return "string";
    case TomlKind::integer: return "integer";
    case TomlKind::floating: return "float";
    case TomlKind::boolean: return "boolean";
    case TomlKind::datetime: return "datetime";
    case TomlKind::array: return "array";
    case TomlKind::table: return "table";
    }
    return "table";
}

}  // namespace

std::string describe_value(const TomlNode& value)
{
    switch (value.kind) {
    case TomlKind::string: return "string " + toml_string(value.text);
    case TomlKind::integer:
        switch (value.integer_range) {
        case IntegerRange::i64: return "integer `" + std::to_string(value.integer) + "`";
        case IntegerRange::u64: return "integer `" + value.wide_text + "`";
        case IntegerRange::i128: return "integer `" + value.wide_text + "` as i128";
        // Also takes an integer marked `overflow`; `invalid_type` turns that one away before
        // asking for a description.
        default: return "integer `" + value.wide_text + "` as u128";
        }
    case TomlKind::floating: return "floating point `" + plain_float(value.floating) + "`";
    case TomlKind::boolean: return std::string("boolean `") + (value.boolean ? "true" : "false") + "`";
    case TomlKind::array: return "sequence";
    // A date-time counts as a map because `datetime_as_table` presents it as one to readers of
    // tables.
    case TomlKind::datetime:
    case TomlKind::table: return "map";
    }
    return "map";
}

TomlError integer_overflow(const TomlNode& value)
{
    return toml_error("integer number overflowed", value.span);
}

TomlError float_overflow(const TomlNode& value)
{
    return toml_error("floating-point number overflowed", value.span);
}

TomlError invalid_type(const TomlNode& value, std::string_view expected)
{
    // Nothing can describe an integer wider than 128 bits, nor a float
    // beyond the 64-bit range.
    if (value.kind == TomlKind::integer && value.integer_range == IntegerRange::overflow) {
        return integer_overflow(value);
    }
    if (value.kind == TomlKind::floating && value.floating_overflow) {
        return float_overflow(value);
    }
    return toml_error("invalid type: " + describe_value(value) + ", expected " + std::string(expected),
                      value.span);
}

// Makes no overflow check, unlike `invalid_type`, so it is meant for a value whose kind fits and
// whose size can be described, such as -1 where an unsigned number is expected.
TomlError invalid_value(const TomlNode& value, std::string_view expected)
{
    return toml_error("invalid value: " + describe_value(value) + ", expected " + std::string(expected),
                      value.span);
}

TomlError invalid_length(std::size_t count, std::string_view expected, Span where)
{
    return toml_error("invalid length " + std::to_string(count) + ", expected " + std::string(expected),
                      where);
}

TomlError missing_field(std::string_view name, Span where)
{
    return toml_error("missing field `" + std::string(name) + "`", where);
}

// A single name stands alone in backquotes. With three names a, b and c the text is "one of `a`,
// `b`, `c`"; an empty list leaves just "one of ".
std::string expected_names(std::span<const std::string_view> names)
{
    if (names.size() == 1) {
        return "`" + std::string(names[0]) + "`";
    }
    if (names.size() == 2) {
        return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    }
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

TomlError unknown_variant(std::string_view name, std::span<const std::string_view> names, Span where)
{
    return toml_error("unknown variant `" + std::string(name) + "`, expected " + expected_names(names),
                      where);
}

// The index is the member's identity from here on: `read_members` uses it for its `seen` flags and
// passes it to the callback. Only the key's text is known here, so the caller adds the position.
TomlResult<std::size_t> visit_field(const RecordShape& shape, std::string_view key)
{
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (shape.fields[i] == key) {
            return i;
        }
    }
    return std::unexpected(toml_error("unknown field `" + std::string(key) + "`, expected " +
                                      expected_names(shape.fields)));
}

TomlNode datetime_as_table(const TomlNode& value)
{
    if (value.kind != TomlKind::datetime) {
        return value;
    }
    // The copy keeps the written text and the span, and only its kind changes. A date 1979-05-27
    // thus becomes a table whose "$datetime" entry reads as the string "1979-05-27".
    TomlNode text = value;
    text.kind = TomlKind::string;
    TomlNode table;
    table.kind = TomlKind::table;
    table.span = value.span;
    table.entries.push_back(
        TomlEntry{.key = std::string(datetime_marker), .key_span = value.span, .value = std::move(text)});
    return table;
}

// The node's kind is not checked, so a caller that accepts date-times has to pass them through
// `datetime_as_table` first.
TomlResult<std::vector<bool>> read_members(
    const RecordShape& shape, const TomlNode& table,
    const std::function<TomlResult<void>(std::size_t, const TomlNode&)>& read_member)
{
    std::vector<bool> seen(shape.fields.size(), false);
    for (const TomlEntry* entry : entries_by_key(table)) {
        auto index = visit_field(shape, entry->key);
        if (!index) {
            // The unknown key is marked itself but not added to the key path, which therefore ends
            // at the table holding it.
            index.error().at_if_unplaced(entry->key_span);
            return std::unexpected(std::move(index.error()));
        }
        if (seen[*index]) {
            return std::unexpected(
                toml_error("duplicate field `" + std::string(shape.fields[*index]) + "`", table.span));
        }
        seen[*index] = true;
        auto read = read_member(*index, entry->value);
        if (!read) {
            // A position set deeper down is kept, so the mark stays on the innermost fault. The
            // key goes in front: a fault in `c` within `b` within `a` grows from `c` to `b.c` to
            // `a.b.c` as each level returns.
            read.error().at_if_unplaced(entry->value.span).under_key(entry->key);
            return std::unexpected(std::move(read.error()));
        }
    }
    // A missing member is no error here; the flags, in the order of `shape.fields`, let the caller
    // decide which absences matter.
    return seen;
}

TomlResult<std::size_t> read_enumeration(const TomlNode& value, std::span<const std::string_view> names)
{
    // Shared by both written forms, so an unknown name gives the same message whether it was a
    // string or a key; only the marked place differs.
    const auto match = [&](std::string_view name, Span where) -> TomlResult<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                return i;
            }
        }
        return std::unexpected(unknown_variant(name, names, where));
    };

    switch (value.kind) {
    case TomlKind::string:
        return match(value.text, value.span);
    case TomlKind::table:
        break;
    default:
        return std::unexpected(toml_error("wanted string or table", value.span));
    }

    if (value.entries.empty()) {
        return std::unexpected(toml_error("wanted exactly 1 element, found 0 elements", value.span));
    }
    if (value.entries.size() > 1) {
        return std::unexpected(toml_error("wanted exactly 1 element, more than 1 element", value.span));
    }
    const TomlEntry& entry = value.entries.front();
    // The name is checked before its value, so an unknown name is reported even if the value is
    // wrong too. With `fast` among the names, `{ fast = {} }` and `"fast"` give the same index.
    auto index = match(entry.key, entry.key_span);
    if (!index) {
        return index;
    }
    const TomlNode& inner = entry.value;
    if (inner.kind == TomlKind::table) {
        if (!inner.entries.empty()) {
            return std::unexpected(toml_error("expected empty table", inner.span));
        }
    } else if (inner.kind == TomlKind::array) {
        if (!inner.items.empty()) {
            return std::unexpected(toml_error("expected empty array", inner.span));
        }
    } else {
        return std::unexpected(
            toml_error("expected table, found " + std::string(kind_name(inner)), inner.span));
    }
    return index;
}

}  // namespace tavrin_core::domain::config
