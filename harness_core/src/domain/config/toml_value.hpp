#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin_core::domain::config {

// A TOML date, time or date-time, kept in its normal written form.
struct TomlDateTime {
    std::string text;

    bool operator==(const TomlDateTime&) const = default;
};

struct TomlTableEntry;

// A TOML value held as written (the `hooks` and `settings` of harness and
// variant tables), to be handed on to a harness's own configuration later.
struct TomlValue {
    using Array = std::vector<TomlValue>;
    // Entries in ascending byte order of their keys.
    using Table = std::vector<TomlTableEntry>;

    std::variant<std::string, std::int64_t, double, bool, TomlDateTime, Array, Table> value;

    bool is_table() const { return std::holds_alternative<Table>(value); }

    // Defaulted below, once the table's entries are complete.
    bool operator==(const TomlValue&) const;
};

// One entry of a table: its key and value. A struct of its own, not a
// `std::pair`: a pair holding the value would need the value complete while
// the value is still being defined, which clang's eager checks refuse.
struct TomlTableEntry {
    std::string first;
    TomlValue second;

    bool operator==(const TomlTableEntry&) const = default;
};

inline bool TomlValue::operator==(const TomlValue&) const = default;

}  // namespace tavrin_core::domain::config
