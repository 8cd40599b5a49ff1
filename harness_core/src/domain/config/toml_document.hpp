#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config/toml_error.hpp"

namespace tavrin_core::domain::config {

enum class TomlKind { string, integer, floating, boolean, datetime, array, table };

// Which range an integer of the file falls in. Most fit a signed 64-bit
// value; wider ones are kept so that readers can refuse them precisely.
enum class IntegerRange { i64, u64, i128, u128, overflow };

struct TomlEntry;

// One value of a parsed configuration file with the byte span it was written
// at. Only the members of its kind are meaningful.
struct TomlNode {
    TomlKind kind = TomlKind::table;
    Span span;
    std::string text;  // a string's content, or a date-time in its normal form
    std::int64_t integer = 0;           // the value, when in the i64 range
    IntegerRange integer_range = IntegerRange::i64;
    std::uint64_t wide_unsigned = 0;    // the value, when in the u64 range only
    std::string wide_text;              // the value in decimal, outside the i64 range
    double floating = 0.0;
    bool floating_overflow = false;     // written beyond the 64-bit float range
    bool boolean = false;
    std::vector<TomlNode> items;     // array elements, in order
    std::vector<TomlEntry> entries;  // table members, in the order they are written
};

struct TomlEntry {
    std::string key;
    Span key_span;
    TomlNode value;
};

// Returns a table's entries in ascending byte order of their keys, the order
// in which the configuration readers take them (so that the first fault
// reported does not depend on how the file is arranged).
std::vector<const TomlEntry*> entries_by_key(const TomlNode& table);

// Parses one whole document into a table spanning the whole text. Fails with
// the parser's message at the position it names; a key given twice (directly,
// through a dotted key or by a repeated header) fails with "duplicate key".
// Integers outside the signed 64-bit range are kept, marked with their range,
// and floats beyond the 64-bit float range are marked as overflowing.
TomlResult<TomlNode> parse_toml_document(std::string_view text);

}  // namespace tavrin_core::domain::config
