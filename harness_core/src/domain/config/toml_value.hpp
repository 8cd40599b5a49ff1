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

// A TOML value held as written (the `hooks` and `settings` of harness and
// variant tables), to be handed on to a harness's own configuration later.
struct TomlValue {
    using Array = std::vector<TomlValue>;
    // Entries in ascending byte order of their keys.
    using Table = std::vector<std::pair<std::string, TomlValue>>;

    std::variant<std::string, std::int64_t, double, bool, TomlDateTime, Array, Table> value;

    bool is_table() const { return std::holds_alternative<Table>(value); }

    bool operator==(const TomlValue&) const = default;
};

}  // namespace tavrin_core::domain::config
