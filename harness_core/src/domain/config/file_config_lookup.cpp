/*
 * Answers what a FileConfig holds for one identity, written as a harness id alone or as
 * `id:variant`. Each getter looks up the variant table and the harness table, either of which may
 * be missing, and takes the most specific value that is set. For `model` and `reasoning` the
 * file-wide value comes last.
 */
#include "domain/config/file_config.hpp"

namespace tavrin_core::domain::config {

namespace {

struct Identity {
    std::string_view id;
    std::optional<std::string_view> variant;
};

Identity split_identity(std::string_view identity)
{
    // Only the first colon splits: `a:b:c` gives id `a` and variant `b:c`, while `a:` gives an
    // empty variant rather than none. Both parts are views into the caller's text.
    const auto colon = identity.find(':');
    if (colon == std::string_view::npos) {
        return Identity{identity, std::nullopt};
    }
    return Identity{identity.substr(0, colon), identity.substr(colon + 1)};
}

const HarnessConfig* find_harness(const FileConfig& config, std::string_view id)
{
    const auto found = config.harness.find(std::string(id));
    return found == config.harness.end() ? nullptr : &found->second;
}

// The first value set among the variant, the harness table and `fallback`.
template <typename T>
std::optional<T> first_set(const VariantConfig* variant, const HarnessConfig* harness,
                           std::optional<T> VariantConfig::*in_variant,
                           std::optional<T> HarnessConfig::*in_harness, const std::optional<T>& fallback)
{
    // What counts is that the optional is set, so an empty string or list in the variant still
    // hides the harness's value.
    if (variant != nullptr && variant->*in_variant) {
        return variant->*in_variant;
    }
    if (harness != nullptr && harness->*in_harness) {
        return harness->*in_harness;
    }
    return fallback;
}

}  // namespace

// The result points into this config's own map, so it is valid only while that entry exists.
const VariantConfig* FileConfig::find_variant(std::string_view identity) const
{
    const Identity parts = split_identity(identity);
    if (!parts.variant) {
        return nullptr;
    }
    const HarnessConfig* harness_table = find_harness(*this, parts.id);
    if (harness_table == nullptr) {
        return nullptr;
    }
    // A text that is no valid variant name cannot be a configured one.
    auto name = VariantName::parse(*parts.variant);
    if (!name) {
        return nullptr;
    }
    const auto found = harness_table->variant.find(*name);
    return found == harness_table->variant.end() ? nullptr : &found->second;
}

// An identity whose variant is not configured still gets the harness's value, then the file-wide
// one.
std::optional<std::string> FileConfig::model_for(std::string_view identity) const
{
    return first_set(find_variant(identity), find_harness(*this, split_identity(identity).id),
                     &VariantConfig::model, &HarnessConfig::model, model);
}

std::optional<std::string> FileConfig::reasoning_for(std::string_view identity) const
{
    return first_set(find_variant(identity), find_harness(*this, split_identity(identity).id),
                     &VariantConfig::reasoning, &HarnessConfig::reasoning, reasoning);
}

std::optional<std::string> FileConfig::bin_for(std::string_view identity) const
{
    // No file-wide value is consulted, so nullopt means that neither table sets `bin`.
    return first_set(find_variant(identity), find_harness(*this, split_identity(identity).id),
                     &VariantConfig::bin, &HarnessConfig::bin, std::optional<std::string>{});
}

std::vector<std::string> FileConfig::args_for(std::string_view identity) const
{
    // Callers cannot tell unset `args` from a list set empty; both come back empty.
    return first_set(find_variant(identity), find_harness(*this, split_identity(identity).id),
                     &VariantConfig::args, &HarnessConfig::args, std::optional<std::vector<std::string>>{})
        .value_or(std::vector<std::string>{});
}

}  // namespace tavrin_core::domain::config
