/*
 * Merges configuration layers, ordered weakest to strongest, into one record in which each value
 * carries the label of the layer that set it. A single pass over the layers lets later ones
 * overwrite earlier ones, either whole values or map entries key by key, and collects the ids of
 * the harnesses met. Built-in values are filled in only after that pass, when it is known that no
 * layer set them. Each collected harness, and within it each variant, is then resolved by its own
 * pass over the same layers, so the layers must stay in the same order throughout.
 */
#include "domain/config/resolved_config.hpp"

#include <set>

namespace tavrin_core::domain::config {

namespace {

// The version of the resolved record's layout.
constexpr std::string_view resolved_version = "0.11";
// Applies only when no layer sets the count; a layer's explicit 0 is kept as 0.
constexpr std::uint32_t default_server_overloaded_max_retries = 2;

// A layer that sets the value replaces what weaker layers gave, even with an
// empty text or list, `false` or zero.
template <typename T>
void last_setter(MaybeSourced<T>& resolved, const std::optional<T>& layer_value, const std::string& source)
{
    // An unset value leaves both the earlier value and its label alone. Calls must therefore run
    // from the weakest layer to the strongest, as the last one to set a value wins.
    if (layer_value) {
        resolved = SourcedValue<T>{*layer_value, source};
    }
}

// Takes the resolved value by value so that it can be moved out. The fallback gets the "default"
// label, which tells a built-in `false` from one that a layer wrote.
template <typename T>
SourcedValue<T> or_default(MaybeSourced<T> resolved, T fallback)
{
    if (resolved) {
        return std::move(*resolved);
    }
    return SourcedValue<T>{std::move(fallback), std::string(default_source)};
}

// Keys are never removed; each keeps the label of the last layer setting it.
void per_key(SourcedStringMap& resolved, const StringMap& layer_map, const std::string& source)
{
    for (const auto& [key, value] : layer_map) {
        // Value and label are replaced together. With {A=1, B=2} in a weak layer and {B=3} in a
        // stronger one, A stays 1 under the weak label and B becomes 3 under the strong one.
        resolved.insert_or_assign(key, SourcedValue<std::string>{value, source});
    }
}

// The result points into `tables` and is null when the id has no table, so it must not outlive the
// map.
const HarnessConfig* find_table(const HarnessConfigMap& tables, std::string_view id)
{
    const auto found = tables.find(std::string(id));
    return found == tables.end() ? nullptr : &found->second;
}

// Null covers both a harness without a table and a table without this variant; callers treat the
// two alike.
const VariantConfig* find_variant(const HarnessConfigMap& tables, std::string_view id, const VariantName& name)
{
    const HarnessConfig* table = find_table(tables, id);
    if (table == nullptr) {
        return nullptr;
    }
    const auto found = table->variant.find(name);
    return found == table->variant.end() ? nullptr : &found->second;
}

// Expects a name that at least one layer defines for this harness, as `resolve_harness` ensures.
// Otherwise `unset_env`, which has no unset state, would be left with an empty source label.
ResolvedVariant resolve_variant(std::span<const ConfigLayer> layers, std::string_view id, const VariantName& name)
{
    ResolvedVariant resolved;
    for (const ConfigLayer& layer : layers) {
        const VariantConfig* variant = find_variant(layer.config.harness, id, name);
        if (variant == nullptr) {
            // A layer that does not define the variant contributes nothing, so it cannot clear the
            // `unset_env` list of a weaker layer that does.
            continue;
        }
        per_key(resolved.env, variant->env, layer.source);
        per_key(resolved.env_from, variant->env_from, layer.source);
        last_setter(resolved.model, variant->model, layer.source);
        last_setter(resolved.reasoning, variant->reasoning, layer.source);
        last_setter(resolved.bin, variant->bin, layer.source);
        last_setter(resolved.args, variant->args, layer.source);
        last_setter(resolved.allowed_tools, variant->allowed_tools, layer.source);
        last_setter(resolved.denied_tools, variant->denied_tools, layer.source);
        last_setter(resolved.hooks, variant->hooks, layer.source);
        last_setter(resolved.settings, variant->settings, layer.source);
        last_setter(resolved.env_file, variant->env_file, layer.source);
        // A variant table without `unset_env` reads as the empty list, so the
        // strongest defining layer's list is taken even when empty; the layer
        // merge, unlike this, keeps a weaker non-empty list.
        resolved.unset_env = SourcedValue<StringList>{variant->unset_env, layer.source};
    }
    return resolved;
}

// Works in two steps: the harness's own members are merged while variant names are gathered, then
// each variant is resolved across all layers. A variant that only one layer defines still appears
// in the result.
ResolvedHarness resolve_harness(std::span<const ConfigLayer> layers, const std::string& id)
{
    ResolvedHarness resolved;
    // A set, so that a variant defined in several layers is resolved once.
    std::set<VariantName> variant_names;
    for (const ConfigLayer& layer : layers) {
        const HarnessConfig* table = find_table(layer.config.harness, id);
        if (table == nullptr) {
            continue;
        }
        per_key(resolved.env, table->env, layer.source);
        last_setter(resolved.model, table->model, layer.source);
        last_setter(resolved.reasoning, table->reasoning, layer.source);
        last_setter(resolved.bin, table->bin, layer.source);
        last_setter(resolved.args, table->args, layer.source);
        last_setter(resolved.allowed_tools, table->allowed_tools, layer.source);
        last_setter(resolved.denied_tools, table->denied_tools, layer.source);
        last_setter(resolved.hooks, table->hooks, layer.source);
        last_setter(resolved.settings, table->settings, layer.source);
        for (const auto& [name, variant] : table->variant) {
            variant_names.insert(name);
        }
    }
    for (const VariantName& name : variant_names) {
        resolved.variant.emplace(name, resolve_variant(layers, id, name));
    }
    return resolved;
}

}  // namespace

std::vector<std::string> ResolvedConfig::collect_sources(std::span<const ConfigLayer> layers)
{
    std::vector<std::string> sources;
    sources.reserve(layers.size());
    for (const ConfigLayer& layer : layers) {
        sources.push_back(layer.source);
    }
    return sources;
}

std::optional<VariantConfig> ResolvedConfig::layer_variant(const HarnessConfigMap& tables, std::string_view id,
                                                           const VariantName& name)
{
    const VariantConfig* variant = find_variant(tables, id, name);
    if (variant == nullptr) {
        return std::nullopt;
    }
    return *variant;
}

// Settings without a built-in value are written straight into the result and stay empty when no
// layer sets them. The six with one go through local optionals first.
ResolvedConfig ResolvedConfig::from_layers(std::span<const ConfigLayer> layers)
{
    ResolvedConfig resolved;
    resolved.version = std::string(resolved_version);
    resolved.sources = collect_sources(layers);

    // The matching members of the result are plain `SourcedValue`s, which cannot say "not set
    // yet"; these optionals hold that state until the last layer has been read.
    MaybeSourced<bool> bypass;
    MaybeSourced<bool> stream;
    MaybeSourced<std::uint32_t> server_overloaded_max_retries;
    MaybeSourced<RunMode> run_mode;
    MaybeSourced<bool> require_available;
    MaybeSourced<bool> history;
    std::set<std::string> harness_ids;

    for (const ConfigLayer& layer : layers) {
        const FileConfig& config = layer.config;
        const std::string& source = layer.source;
        // One layer supplies both members of the pair, even when it sets only
        // one of them: a weaker layer's `all = true` must not survive beside
        // a stronger layer's list.
        if (config.all || config.harnesses) {
            // Both are cleared before either is set. If a weak layer has `all = true` and a
            // stronger one only lists harnesses, `all` ends up unset and the list carries the
            // stronger label.
            resolved.all.reset();
            resolved.harnesses.reset();
            last_setter(resolved.all, config.all, source);
            last_setter(resolved.harnesses, config.harnesses, source);
        }
        last_setter(resolved.exclude, config.exclude, source);
        last_setter(resolved.model, config.model, source);
        last_setter(resolved.models, config.models, source);
        last_setter(resolved.system, config.system, source);
        last_setter(resolved.reasoning, config.reasoning, source);
        last_setter(bypass, config.bypass, source);
        last_setter(resolved.mode, config.mode, source);
        last_setter(resolved.timeout, config.timeout, source);
        last_setter(resolved.output_format, config.output_format, source);
        last_setter(stream, config.stream, source);
        last_setter(resolved.schema_file, config.schema_file, source);
        last_setter(resolved.schema_max_retries, config.schema_max_retries, source);
        last_setter(server_overloaded_max_retries, config.server_overloaded_max_retries, source);
        last_setter(resolved.max_parallel, config.max_parallel, source);
        last_setter(run_mode, config.run_mode, source);
        last_setter(require_available, config.require_available, source);
        last_setter(history, config.history, source);
        last_setter(resolved.history_dir, config.history_dir, source);
        last_setter(resolved.history_pointer_file, config.history_pointer_file, source);
        // An unset map and an empty one have the same effect here: neither adds a label nor
        // removes one from a weaker layer.
        if (config.history_labels) {
            per_key(resolved.history_labels, *config.history_labels, source);
        }
        last_setter(resolved.allowed_tools, config.allowed_tools, source);
        last_setter(resolved.denied_tools, config.denied_tools, source);
        last_setter(resolved.hooks, config.hooks, source);
        per_key(resolved.env, config.env, source);
        for (const auto& [id, table] : config.harness) {
            // Only the id is noted, because a harness has to be merged over all layers. An empty
            // table is enough to give the harness an entry in the result.
            harness_ids.insert(id);
        }
    }

    // Must follow the loop: the fallback may be used only once every layer has had its chance to
    // set the value.
    resolved.bypass = or_default(std::move(bypass), false);
    resolved.stream = or_default(std::move(stream), false);
    resolved.server_overloaded_max_retries =
        or_default(std::move(server_overloaded_max_retries), default_server_overloaded_max_retries);
    resolved.run_mode = or_default(std::move(run_mode), RunMode::fallback);
    resolved.require_available = or_default(std::move(require_available), false);
    resolved.history = or_default(std::move(history), false);

    for (const std::string& id : harness_ids) {
        resolved.harness.emplace(id, resolve_harness(layers, id));
    }
    return resolved;
}

}  // namespace tavrin_core::domain::config
