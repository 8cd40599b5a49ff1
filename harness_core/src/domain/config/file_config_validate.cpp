#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "domain/config/env_var_name.hpp"
#include "domain/config/file_config.hpp"
#include "domain/harness/harness_descriptor.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::domain::config {

namespace {

// The first broken rule's message, or nothing while every rule holds. Each
// step returns one so the steps read in the order they are checked.
using Fault = std::optional<std::string>;

std::string_view base_id(std::string_view selector)
{
    return selector.substr(0, selector.find(':'));
}

std::optional<std::string_view> variant_part(std::string_view selector)
{
    const auto colon = selector.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    return selector.substr(colon + 1);
}

bool is_registry_id(std::string_view id)
{
    return harness::find_descriptor(id) != nullptr;
}

std::string unknown_id(std::string_view id)
{
    return fmt::format("unknown harness id `{}`. valid ids: {}", id, harness::known_ids());
}

Fault check_env_files(const FileConfig& config)
{
    for (const auto& [id, table] : config.harness) {
        for (const auto& [name, variant] : table.variant) {
            if (variant.env_file && (variant.env_file->empty() || variant.env_file->find('\0') != std::string::npos)) {
                return "variant `env_file` must be a non-empty path without NUL";
            }
        }
    }
    return std::nullopt;
}

Fault check_selection_pair(const FileConfig& config)
{
    // An empty `harnesses` list still names a selection, so it clashes too.
    if (config.all == true && config.harnesses) {
        return "`all = true` and `harnesses` are mutually exclusive";
    }
    return std::nullopt;
}

Fault check_harness_ids(const FileConfig& config)
{
    for (const auto* selectors : {&config.harnesses, &config.exclude}) {
        if (!*selectors) {
            continue;
        }
        for (const std::string& selector : **selectors) {
            if (!is_registry_id(base_id(selector))) {
                return unknown_id(base_id(selector));
            }
        }
    }
    for (const auto& [id, table] : config.harness) {
        if (!is_registry_id(id)) {
            return unknown_id(id);
        }
    }
    return std::nullopt;
}

Fault check_hook_entries(const FileConfig& config)
{
    if (!config.hooks) {
        return std::nullopt;
    }
    for (const HookEntry& entry : *config.hooks) {
        if (platform::text::trim_white_space(entry.command).empty()) {
            return "a `[[hooks]]` entry needs a non-empty `command`";
        }
        if (!entry.harnesses) {
            continue;
        }
        for (const std::string& target : *entry.harnesses) {
            // Variants of one harness share its synced configuration file, so
            // a hook can only be aimed at the harness as a whole.
            if (target.find(':') != std::string::npos) {
                return fmt::format("`[[hooks]].harnesses` accepts base harness ids, not variant selector `{}`; "
                                   "variants share one synced harness config",
                                   target);
            }
            if (!is_registry_id(target)) {
                return unknown_id(target);
            }
        }
    }
    return std::nullopt;
}

// `hooks` and `settings` are written into the harness's own configuration
// as tables, so any other kind of value could not be delivered.
template <typename Table>
Fault check_raw_tables(const Table& table, auto&& message)
{
    if (table.hooks && !table.hooks->is_table()) {
        return message("hooks");
    }
    if (table.settings && !table.settings->is_table()) {
        return message("settings");
    }
    return std::nullopt;
}

Fault check_harness_tables(const FileConfig& config)
{
    // Variant table names need no look here: a `VariantName` only ever holds
    // a name that passed its check.
    for (const auto& [id, table] : config.harness) {
        const std::string_view harness_id = id;
        if (auto fault = check_raw_tables(table, [&](std::string_view field) {
                return fmt::format("`{0}` for harness `{1}` must be a table (e.g. `[harness.{1}.{0}]`)", field,
                                   harness_id);
            })) {
            return fault;
        }
        for (const auto& [name, variant] : table.variant) {
            const std::string_view variant_name = name.text();
            if (auto fault = check_raw_tables(variant, [&](std::string_view field) {
                    return fmt::format("`{}` for harness variant `{}:{}` must be a table", field, harness_id,
                                       variant_name);
                })) {
                return fault;
            }
        }
    }
    return std::nullopt;
}

Fault check_env_names(const FileConfig& config)
{
    const Fault bad_name = "environment variable names must match [A-Za-z_][A-Za-z0-9_]*";
    const auto keys_are_names = [](const StringMap& map) {
        for (const auto& [key, value] : map) {
            if (!is_env_var_name(key)) {
                return false;
            }
        }
        return true;
    };
    if (!keys_are_names(config.env)) {
        return bad_name;
    }
    for (const auto& [id, table] : config.harness) {
        if (!keys_are_names(table.env)) {
            return bad_name;
        }
    }
    for (const auto& [id, table] : config.harness) {
        for (const auto& [name, variant] : table.variant) {
            if (!keys_are_names(variant.env) || !keys_are_names(variant.env_from)) {
                return bad_name;
            }
            // An `env_from` value names the variable whose value is taken.
            for (const auto& [key, source] : variant.env_from) {
                if (!is_env_var_name(source)) {
                    return bad_name;
                }
            }
            for (const std::string& unset : variant.unset_env) {
                if (!is_env_var_name(unset)) {
                    return bad_name;
                }
            }
        }
    }
    return std::nullopt;
}

Fault check_selector_variants(const FileConfig& config)
{
    for (const auto* selectors : {&config.harnesses, &config.exclude}) {
        if (!*selectors) {
            continue;
        }
        for (const std::string& selector : **selectors) {
            const auto variant = variant_part(selector);
            if (!variant) {
                continue;
            }
            if (auto checked = VariantName::check(*variant); !checked) {
                return std::move(checked.error());
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::expected<void, std::string> FileConfig::validate() const
{
    if (auto fault = check_env_files(*this)) {
        return std::unexpected(std::move(*fault));
    }
    if (all == true && harnesses) {
        return std::unexpected("`all = true` and `harnesses` are mutually exclusive");
    }
    // The rules are checked in this order and only the first broken one is
    // reported, so the order decides which message a user sees.
    for (auto step : {check_env_files, check_selection_pair, check_harness_ids, check_hook_entries,
                      check_harness_tables, check_env_names, check_selector_variants}) {
        if (auto fault = step(*this)) {
            return std::unexpected(std::move(*fault));
        }
    }
    return {};
}

}  // namespace tavrin_core::domain::config
