/*
 * Turns parsed TOML nodes into harness and variant records, each of which may be written as a
 * table or as an array of its members in order. Tables are read by key: the key's position in a
 * field list selects the member to fill. Arrays are read by position through a cursor. The first
 * eight members are common to both records and go through shared templates, and the map readers
 * build on the record readers, adding the key to an error on its way out. The first error ends the
 * read and no partial record is returned.
 */
#include "domain/config/harness_config.hpp"

#include <array>

#include "domain/config/toml_reading.hpp"

namespace tavrin_core::domain::config {

namespace {

// The order is part of the code: the position of a name here is the index that the switches below
// act on. Moving or inserting a name means changing those switches, the array readers and the
// element counts in the array form texts. Both lists must begin with the same eight names.
constexpr std::array<std::string_view, 10> harness_fields = {
    "model", "reasoning", "bin", "args", "allowed_tools", "denied_tools", "hooks", "settings", "env", "variant",
};
constexpr std::array<std::string_view, 12> variant_fields = {
    "model", "reasoning", "bin", "args", "allowed_tools", "denied_tools",
    "hooks", "settings", "env", "env_file", "env_from", "unset_env",
};
constexpr RecordShape harness_shape{"HarnessConfig", harness_fields};
constexpr RecordShape variant_shape{"VariantConfig", variant_fields};
constexpr std::string_view harness_array_form = "struct HarnessConfig with 10 elements";
constexpr std::string_view variant_array_form = "struct VariantConfig with 12 elements";

// The eight members that harness and variant tables share, in the same
// positions (0 to 7).
template <typename Record>
TomlResult<void> read_shared_member(std::size_t index, const TomlNode& value, Record& record)
{
    // The last case is a default, so any index above 7 would be stored as `settings`. Callers must
    // handle their own members, from 8 up, before they come here.
    switch (index) {
    case 0: return assign(deserialize_string(value), record.model);
    case 1: return assign(deserialize_string(value), record.reasoning);
    case 2: return assign(deserialize_string(value), record.bin);
    case 3: return assign(deserialize_string_list(value), record.args);
    case 4: return assign(deserialize_string_list(value), record.allowed_tools);
    case 5: return assign(deserialize_string_list(value), record.denied_tools);
    case 6: return assign(deserialize_toml_value(value), record.hooks);
    default: return assign(deserialize_toml_value(value), record.settings);
    }
}

// Takes the first eight elements, leaving the cursor at the ninth for the caller. Each step runs
// only if the one before succeeded, so the first failure is the one returned, and the calls must
// stay in field list order because an element's position is all that identifies it.
template <typename Record>
TomlResult<void> read_shared_elements(ElementCursor& cursor, std::string_view form, Record& record)
{
    TomlResult<void> read = assign(cursor.next_required(deserialize_string, form), record.model);
    if (read) read = assign(cursor.next_required(deserialize_string, form), record.reasoning);
    if (read) read = assign(cursor.next_required(deserialize_string, form), record.bin);
    if (read) read = assign(cursor.next_required(deserialize_string_list, form), record.args);
    if (read) read = assign(cursor.next_required(deserialize_string_list, form), record.allowed_tools);
    if (read) read = assign(cursor.next_required(deserialize_string_list, form), record.denied_tools);
    if (read) read = assign(cursor.next_required(deserialize_toml_value, form), record.hooks);
    if (read) read = assign(cursor.next_required(deserialize_toml_value, form), record.settings);
    return read;
}

// Stores an element that may be missing (its member then keeps its empty
// value).
template <typename T, typename Member>
TomlResult<void> assign_if_present(TomlResult<std::optional<T>> read, Member& member)
{
    // A failed read and a missing element are different results: the first is passed on as an
    // error, the second leaves `member` untouched and counts as success.
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    if (*read) {
        member = std::move(**read);
    }
    return {};
}

// No member is required in this form, so the member record in `seen` is used only for its error.
// An empty table gives a variant with nothing set.
TomlResult<VariantConfig> variant_from_table(const TomlNode& table)
{
    VariantConfig variant;
    auto seen = read_members(variant_shape, table, [&](std::size_t index, const TomlNode& value) {
        switch (index) {
        case 8: return assign(deserialize_string_map(value), variant.env);
        case 9: return assign(deserialize_string(value), variant.env_file);
        case 10: return assign(deserialize_string_map(value), variant.env_from);
        case 11: return assign(deserialize_string_list(value), variant.unset_env);
        default: return read_shared_member(index, value, variant);
        }
    });
    if (!seen) {
        return std::unexpected(std::move(seen.error()));
    }
    return variant;
}

TomlResult<VariantConfig> variant_from_array(const TomlNode& array)
{
    ElementCursor cursor(array);
    VariantConfig variant;
    TomlResult<void> read = read_shared_elements(cursor, variant_array_form, variant);
    if (read) read = assign_if_present(cursor.next(deserialize_string_map), variant.env);
    // `env_file` is required although `env` before it may be missing. As it is the tenth element,
    // an array of eight or nine elements fails here, and ten is the shortest that can succeed.
    if (read) read = assign(cursor.next_required(deserialize_string, variant_array_form), variant.env_file);
    if (read) read = assign_if_present(cursor.next(deserialize_string_map), variant.env_from);
    if (read) read = assign_if_present(cursor.next(deserialize_string_list), variant.unset_env);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return variant;
}

TomlResult<HarnessConfig> harness_from_table(const TomlNode& table)
{
    HarnessConfig harness;
    auto seen = read_members(harness_shape, table, [&](std::size_t index, const TomlNode& value) {
        switch (index) {
        case 8: return assign(deserialize_string_map(value), harness.env);
        // Nested variant tables are read here, so an error inside one of them fails the whole
        // harness.
        case 9: return assign(deserialize_variant_map(value), harness.variant);
        default: return read_shared_member(index, value, harness);
        }
    });
    if (!seen) {
        return std::unexpected(std::move(seen.error()));
    }
    return harness;
}

// Unlike a variant array, this one may stop after the eight shared elements; `env` and `variant`
// then stay empty.
TomlResult<HarnessConfig> harness_from_array(const TomlNode& array)
{
    ElementCursor cursor(array);
    HarnessConfig harness;
    TomlResult<void> read = read_shared_elements(cursor, harness_array_form, harness);
    if (read) read = assign_if_present(cursor.next(deserialize_string_map), harness.env);
    if (read) read = assign_if_present(cursor.next(deserialize_variant_map), harness.variant);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return harness;
}

}  // namespace

TomlResult<std::size_t> VariantConfig::visit_field(std::string_view key)
{
    // The `config::` qualifier is needed: inside the member function the plain name finds the
    // member itself, which takes one argument.
    return config::visit_field(variant_shape, key);
}

TomlResult<std::size_t> HarnessConfig::visit_field(std::string_view key)
{
    return config::visit_field(harness_shape, key);
}

TomlResult<VariantConfig> deserialize_variant_config(const TomlNode& value)
{
    switch (value.kind) {
    case TomlKind::table: return variant_from_table(value);
    // A datetime value is converted and read as a table, so it meets the same field checks as one.
    case TomlKind::datetime: return variant_from_table(datetime_as_table(value));
    case TomlKind::array: return variant_from_array(value);
    default: return std::unexpected(invalid_type(value, "struct VariantConfig"));
    }
}

TomlResult<VariantMap> deserialize_variant_map(const TomlNode& value)
{
    if (value.kind == TomlKind::datetime) {
        return deserialize_variant_map(datetime_as_table(value));
    }
    if (value.kind != TomlKind::table) {
        return std::unexpected(invalid_type(value, "a map"));
    }
    const TomlNode& table = value;
    VariantMap variants;
    for (const TomlEntry* entry : entries_by_key(table)) {
        auto name = VariantName::parse(entry->key);
        if (!name) {
            // The error is placed at the key, since the name is at fault and not the table under
            // it.
            return std::unexpected(toml_error(std::move(name.error()), entry->key_span));
        }
        auto variant = deserialize_variant_config(entry->value);
        if (!variant) {
            // The entry's span is only a fallback for an error that has no position yet. Keys are
            // added from the inside out: for a bad value in variant `fast` of harness `a`, `fast`
            // is added here and `a` later, in `deserialize_harness_map`.
            variant.error().at_if_unplaced(entry->value.span).under_key(entry->key);
            return std::unexpected(std::move(variant.error()));
        }
        variants.emplace(std::move(*name), std::move(*variant));
    }
    return variants;
}

TomlResult<HarnessConfig> deserialize_harness_config(const TomlNode& value)
{
    switch (value.kind) {
    case TomlKind::table: return harness_from_table(value);
    case TomlKind::datetime: return harness_from_table(datetime_as_table(value));
    case TomlKind::array: return harness_from_array(value);
    default: return std::unexpected(invalid_type(value, "struct HarnessConfig"));
    }
}

TomlResult<HarnessConfigMap> deserialize_harness_map(const TomlNode& value)
{
    if (value.kind == TomlKind::datetime) {
        return deserialize_harness_map(datetime_as_table(value));
    }
    if (value.kind != TomlKind::table) {
        return std::unexpected(invalid_type(value, "a map"));
    }
    const TomlNode& table = value;
    HarnessConfigMap harnesses;
    // Entries come in key order, not file order, so if tables `b` and `a` are both bad, the error
    // is about `a` even when `b` is written first.
    for (const TomlEntry* entry : entries_by_key(table)) {
        auto harness = deserialize_harness_config(entry->value);
        if (!harness) {
            harness.error().at_if_unplaced(entry->value.span).under_key(entry->key);
            return std::unexpected(std::move(harness.error()));
        }
        harnesses.emplace(entry->key, std::move(*harness));
    }
    return harnesses;
}

}  // namespace tavrin_core::domain::config
