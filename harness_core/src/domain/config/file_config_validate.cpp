#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "domain/config/env_var_name.hpp"
#include "domain/config/file_config.hpp"
#include "domain/harness/harness_descriptor.hpp"
#include "domain/harness/hook_facts.hpp"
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
            const harness::HarnessDescriptor* harness = harness::find_descriptor(target);
            if (harness == nullptr) {
                return unknown_id(target);
            }
            if (std::holds_alternative<harness::HookPlacement::NoHooks>(harness->hook_placement.value)) {
                return fmt::format("`[[hooks]]` targets harness `{}`, which tavrin cannot install a hook into", target);
            }
        }
    }
    return std::nullopt;
}

// The first of `allowed_tools`, `denied_tools`, `hooks` and `settings` that
// `table` sets but the harness's own configuration file has no place for. A
// harness without such a file can take none of them.
template <typename Table>
std::optional<std::string_view> undeliverable_field(const Table& table, const harness::HarnessDescriptor& harness)
{
    const auto& file = harness.permission_rules;
    // A `.rules` file holds rule lines, not a settings document.
    const bool takes_settings = file && !file->path.ends_with(".rules");
    const std::pair<std::string_view, bool> fields[] = {
        {"allowed_tools", table.allowed_tools && !(file && file->takes_allowed_tools())},
        {"denied_tools", table.denied_tools && !(file && file->takes_denied_tools())},
        {"hooks", table.hooks && !(file && file->hooks_key_path)},
        {"settings", table.settings && !takes_settings},
    };
    for (const auto& [field, refused] : fields) {
        if (refused) {
            return field;
        }
    }
    return std::nullopt;
}

// `hooks` and `settings` are merged into the harness's own configuration as
// tables, so another kind of value could not be delivered.
template <typename Table>
std::optional<std::string_view> non_table_field(const Table& table)
{
    if (table.hooks && !table.hooks->is_table()) {
        return "hooks";
    }
    if (table.settings && !table.settings->is_table()) {
        return "settings";
    }
    return std::nullopt;
}

Fault check_harness_table(std::string_view id, const HarnessConfig& table)
{
    // Validation checks every table key against the registry before this.
    const harness::HarnessDescriptor& harness = *harness::find_descriptor(id);
    // Variant table names need no look here: a `VariantName` only ever holds
    // a name that passed its check.
    if (auto field = undeliverable_field(table, harness)) {
        return fmt::format("`tavrin sync` cannot deliver `{0}` for harness `{1}`: its config file has no mapping for "
                           "it. Use `[harness.{1}.settings]` if the harness has a config file (see `sync_file` in "
                           "`tavrin list`), or `[harness.{1}] args` for flag-based harnesses",
                           *field, id);
    }
    if (auto field = non_table_field(table)) {
        return fmt::format("`{0}` for harness `{1}` must be a table (e.g. `[harness.{1}.{0}]`)", *field, id);
    }
    for (const auto& [name, variant] : table.variant) {
        if (auto field = undeliverable_field(variant, harness)) {
            return fmt::format("`tavrin sync` cannot deliver `{}` for harness variant `{}:{}`", *field, id,
                               name.text());
        }
        if (auto field = non_table_field(variant)) {
            return fmt::format("`{}` for harness variant `{}:{}` must be a table", *field, id, name.text());
        }
    }
    return std::nullopt;
}

Fault check_harness_tables(const FileConfig& config)
{
    for (const auto& [id, table] : config.harness) {
        if (auto fault = check_harness_table(id, table)) {
            return fault;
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
