/*
 * Reads hook entries from TOML, each written as a table or as an array of its five members in
 * order. A table is read by key, with the key's index choosing the member, and must contain
 * `command`; an array is read by position. The list reader applies this to each item and stops at
 * the first error.
 */
#include "domain/config/hook_entry.hpp"

#include <array>

#include "domain/config/toml_reading.hpp"
#include "domain/config/value_readers.hpp"

namespace tavrin_core::domain::config {

namespace {

constexpr std::array<std::string_view, 5> fields = {"command", "matcher", "timeout", "plugin_name", "harnesses"};
constexpr RecordShape shape{"HookEntry", fields};
constexpr std::string_view array_form = "struct HookEntry with 5 elements";

// The values must follow the order of `fields`, since they serve both as the indexes handed to the
// switch and as positions in `fields` and in the record of seen members.
enum Field : std::size_t { command, matcher, timeout, plugin_name, harnesses };

TomlResult<HookEntry> from_table(const TomlNode& table)
{
    HookEntry entry;
    auto seen = read_members(shape, table, [&](std::size_t index, const TomlNode& value) -> TomlResult<void> {
        switch (index) {
        case command: return assign(deserialize_string(value), entry.command);
        case matcher: return assign(deserialize_string(value), entry.matcher);
        case timeout: return assign(deserialize_u64(value), entry.timeout);
        case plugin_name: return assign(deserialize_string(value), entry.plugin_name);
        default: return assign(deserialize_string_list(value), entry.harnesses);
        }
    });
    if (!seen) {
        return std::unexpected(std::move(seen.error()));
    }
    // This tests that the key was present, not what it holds: `command = ""` passes here and is
    // refused later by `FileConfig::validate`.
    if (!(*seen)[command]) {
        return std::unexpected(missing_field(fields[command], table.span));
    }
    return entry;
}

// All five elements are required in this form, whereas a table may leave out everything but
// `command`.
TomlResult<HookEntry> from_array(const TomlNode& array)
{
    ElementCursor cursor(array);
    HookEntry entry;
    TomlResult<void> read = assign(cursor.next_required(deserialize_string, array_form), entry.command);
    if (read) {
        read = assign(cursor.next_required(deserialize_string, array_form), entry.matcher);
    }
    if (read) {
        read = assign(cursor.next_required(deserialize_u64, array_form), entry.timeout);
    }
    if (read) {
        read = assign(cursor.next_required(deserialize_string, array_form), entry.plugin_name);
    }
    if (read) {
        read = assign(cursor.next_required(deserialize_string_list, array_form), entry.harnesses);
    }
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return entry;
}

}  // namespace

TomlResult<std::size_t> HookEntry::visit_field(std::string_view key)
{
    return config::visit_field(shape, key);
}

TomlResult<HookEntry> deserialize_hook_entry(const TomlNode& value)
{
    switch (value.kind) {
    case TomlKind::table: return from_table(value);
    case TomlKind::datetime: return from_table(datetime_as_table(value));
    case TomlKind::array: return from_array(value);
    default: return std::unexpected(invalid_type(value, "struct HookEntry"));
    }
}

// An empty array gives an empty list. One bad item fails the whole list, and the entries already
// read are dropped.
TomlResult<std::vector<HookEntry>> deserialize_hook_entries(const TomlNode& value)
{
    if (value.kind != TomlKind::array) {
        return std::unexpected(invalid_type(value, "a sequence"));
    }
    std::vector<HookEntry> entries;
    for (const auto& item : value.items) {
        auto entry = deserialize_hook_entry(item);
        if (!entry) {
            // The item's span is used only when the error has no position of its own.
            entry.error().at_if_unplaced(item.span);
            return std::unexpected(std::move(entry.error()));
        }
        entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace tavrin_core::domain::config
