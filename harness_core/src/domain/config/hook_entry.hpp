#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config/toml_document.hpp"

namespace tavrin_core::domain::config {

// One `[[hooks]]` entry: a command a harness runs before it uses a tool.
// Empty texts and lists are set values, distinct from unset ones.
struct HookEntry {
    std::string command{};
    std::optional<std::string> matcher{};
    std::optional<std::uint64_t> timeout{};
    std::optional<std::string> plugin_name{};
    std::optional<std::vector<std::string>> harnesses{};

    // Returns the member index (0 to 4) of `key`, or "unknown field `{}`,
    // expected one of …" listing the five names, without a position.
    static TomlResult<std::size_t> visit_field(std::string_view key);

    bool operator==(const HookEntry&) const = default;
};

// Reads one entry from a table (keys in byte order, `command` required) or
// from an array of its five members in order.
TomlResult<HookEntry> deserialize_hook_entry(const TomlNode& value);

// Reads the `hooks` array, entries in order; the first bad entry fails it.
TomlResult<std::vector<HookEntry>> deserialize_hook_entries(const TomlNode& value);

}  // namespace tavrin_core::domain::config
