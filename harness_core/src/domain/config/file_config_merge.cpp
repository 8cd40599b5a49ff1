#include <utility>

#include "domain/config/file_config.hpp"
#include "domain/history/history_labels.hpp"

namespace tavrin_core::domain::config {

namespace {

// A key the overlay sets replaces the base's value whole; lists are never
// appended to, so a layer can also clear a list by setting it empty.
template <typename T>
void overlay_wins(std::optional<T>& merged, std::optional<T>& overlay)
{
    if (overlay) {
        merged = std::move(overlay);
    }
}

// A layer adds keys and changes values; it cannot remove what a lower layer
// set.
void merge_map(StringMap& merged, StringMap& overlay)
{
    for (auto& [key, value] : overlay) {
        merged.insert_or_assign(key, std::move(value));
    }
}

// Tables present on both sides merge field by field; the rest are kept as
// they are.
template <typename Map, typename MergeTable>
void merge_tables(Map& merged, Map& overlay, MergeTable merge_table)
{
    for (auto& [key, table] : overlay) {
        auto found = merged.find(key);
        if (found == merged.end()) {
            merged.emplace(key, std::move(table));
        } else {
            found->second = merge_table(std::move(found->second), std::move(table));
        }
    }
}

VariantConfig merge_variant(VariantConfig base, VariantConfig overlay)
{
    VariantConfig merged = std::move(base);
    overlay_wins(merged.model, overlay.model);
    overlay_wins(merged.reasoning, overlay.reasoning);
    overlay_wins(merged.bin, overlay.bin);
    overlay_wins(merged.args, overlay.args);
    overlay_wins(merged.allowed_tools, overlay.allowed_tools);
    overlay_wins(merged.denied_tools, overlay.denied_tools);
    overlay_wins(merged.hooks, overlay.hooks);
    overlay_wins(merged.settings, overlay.settings);
    merge_map(merged.env, overlay.env);
    overlay_wins(merged.env_file, overlay.env_file);
    merge_map(merged.env_from, overlay.env_from);
    // `unset_env` has no unset state: an absent key reads as the empty list,
    // so only a non-empty list says something.
    if (!overlay.unset_env.empty()) {
        merged.unset_env = std::move(overlay.unset_env);
    }
    return merged;
}

HarnessConfig merge_harness(HarnessConfig base, HarnessConfig overlay)
{
    HarnessConfig merged = std::move(base);
    overlay_wins(merged.model, overlay.model);
    overlay_wins(merged.reasoning, overlay.reasoning);
    overlay_wins(merged.bin, overlay.bin);
    overlay_wins(merged.args, overlay.args);
    overlay_wins(merged.allowed_tools, overlay.allowed_tools);
    overlay_wins(merged.denied_tools, overlay.denied_tools);
    overlay_wins(merged.hooks, overlay.hooks);
    overlay_wins(merged.settings, overlay.settings);
    merge_map(merged.env, overlay.env);
    merge_tables(merged.variant, overlay.variant, merge_variant);
    return merged;
}

}  // namespace

FileConfig FileConfig::merge(FileConfig base, FileConfig overlay)
{
    FileConfig merged = std::move(base);
    // Each file's chain is expanded before the fold; a merged record names
    // no base file.
    merged.extends.reset();
    // `all` and `harnesses` are one choice: taking them from different
    // layers could pair one layer's `all = true` with another's list.
    if (overlay.all || overlay.harnesses) {
        merged.all = overlay.all;
        merged.harnesses = std::move(overlay.harnesses);
    }
    overlay_wins(merged.exclude, overlay.exclude);
    overlay_wins(merged.model, overlay.model);
    overlay_wins(merged.models, overlay.models);
    overlay_wins(merged.system, overlay.system);
    overlay_wins(merged.reasoning, overlay.reasoning);
    overlay_wins(merged.bypass, overlay.bypass);
    overlay_wins(merged.mode, overlay.mode);
    overlay_wins(merged.timeout, overlay.timeout);
    overlay_wins(merged.output_format, overlay.output_format);
    overlay_wins(merged.stream, overlay.stream);
    overlay_wins(merged.schema_file, overlay.schema_file);
    overlay_wins(merged.schema_max_retries, overlay.schema_max_retries);
    overlay_wins(merged.server_overloaded_max_retries, overlay.server_overloaded_max_retries);
    overlay_wins(merged.max_parallel, overlay.max_parallel);
    overlay_wins(merged.run_mode, overlay.run_mode);
    overlay_wins(merged.require_available, overlay.require_available);
    overlay_wins(merged.history, overlay.history);
    overlay_wins(merged.history_dir, overlay.history_dir);
    overlay_wins(merged.history_pointer_file, overlay.history_pointer_file);
    if (overlay.history_labels) {
        if (!merged.history_labels) {
            merged.history_labels.emplace();
        }
        history::extend_history_labels(*merged.history_labels, std::move(*overlay.history_labels));
    }
    overlay_wins(merged.allowed_tools, overlay.allowed_tools);
    overlay_wins(merged.denied_tools, overlay.denied_tools);
    overlay_wins(merged.hooks, overlay.hooks);
    merge_map(merged.env, overlay.env);
    merge_tables(merged.harness, overlay.harness, merge_harness);
    return merged;
}

}  // namespace tavrin_core::domain::config
