#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config/config_layer.hpp"
#include "domain/config/file_config.hpp"

namespace tavrin_core::domain::config {

// The label of a value no layer set, so a built-in one is in force.
inline constexpr std::string_view default_source = "default";

// A value in force and the label of the layer that set it (its `source`), or
// "default" for a built-in value.
template <typename T>
struct SourcedValue {
    T value{};
    std::string source;

    bool operator==(const SourcedValue&) const = default;
};

// A setting that no layer may set and that has no built-in value.
template <typename T>
using MaybeSourced = std::optional<SourcedValue<T>>;

// Variable names (or label names) to their values, each with its own label.
using SourcedStringMap = std::map<std::string, SourcedValue<std::string>>;
using StringList = std::vector<std::string>;

// One variant of one harness, from the layers that define that variant.
struct ResolvedVariant {
    MaybeSourced<std::string> model;
    MaybeSourced<std::string> reasoning;
    MaybeSourced<std::string> bin;
    MaybeSourced<StringList> args;
    MaybeSourced<StringList> allowed_tools;
    MaybeSourced<StringList> denied_tools;
    MaybeSourced<TomlValue> hooks;
    MaybeSourced<TomlValue> settings;
    SourcedStringMap env;
    MaybeSourced<std::string> env_file;
    SourcedStringMap env_from;
    // The list of the strongest layer defining the variant, empty or not.
    SourcedValue<StringList> unset_env;

    bool operator==(const ResolvedVariant&) const = default;
};

// One harness, from the layers that have a table for it. Harness members
// never fall back to a variant's, nor a variant's to the harness's.
struct ResolvedHarness {
    MaybeSourced<std::string> model;
    MaybeSourced<std::string> reasoning;
    MaybeSourced<std::string> bin;
    MaybeSourced<StringList> args;
    MaybeSourced<StringList> allowed_tools;
    MaybeSourced<StringList> denied_tools;
    MaybeSourced<TomlValue> hooks;
    MaybeSourced<TomlValue> settings;
    SourcedStringMap env;
    std::map<VariantName, ResolvedVariant> variant;

    bool operator==(const ResolvedHarness&) const = default;
};

// The effective settings of a list of layers, each with the layer that set
// it. It owns copies of everything and refers to no layer.
struct ResolvedConfig {
    std::string version;
    std::vector<std::string> sources;
    // `all` and `harnesses` both come from the strongest layer that sets
    // either of them.
    MaybeSourced<bool> all;
    MaybeSourced<StringList> harnesses;
    MaybeSourced<StringList> exclude;
    MaybeSourced<std::string> model;
    MaybeSourced<StringList> models;
    MaybeSourced<std::string> system;
    MaybeSourced<std::string> reasoning;
    SourcedValue<bool> bypass;
    MaybeSourced<PermissionMode> mode;
    MaybeSourced<std::uint64_t> timeout;
    MaybeSourced<OutputFormat> output_format;
    SourcedValue<bool> stream;
    MaybeSourced<std::string> schema_file;
    MaybeSourced<std::uint32_t> schema_max_retries;
    SourcedValue<std::uint32_t> server_overloaded_max_retries;
    MaybeSourced<std::size_t> max_parallel;
    SourcedValue<RunMode> run_mode;
    SourcedValue<bool> require_available;
    SourcedValue<bool> history;
    MaybeSourced<std::string> history_dir;
    MaybeSourced<std::string> history_pointer_file;
    SourcedStringMap history_labels;
    MaybeSourced<StringList> allowed_tools;
    MaybeSourced<StringList> denied_tools;
    MaybeSourced<std::vector<HookEntry>> hooks;
    SourcedStringMap env;
    std::map<std::string, ResolvedHarness> harness;

    bool operator==(const ResolvedConfig&) const = default;

    // Resolves `layers` (weakest first): the strongest layer setting a value
    // wins, maps are resolved key by key, and six settings fall back to a
    // built-in value labelled "default". Cannot fail; no layers at all give
    // the defaults.
    static ResolvedConfig from_layers(std::span<const ConfigLayer> layers);

    // Returns the layers' sources in layer order, one per layer.
    static std::vector<std::string> collect_sources(std::span<const ConfigLayer> layers);

    // Returns a copy of the variant `name` of harness `id` in one layer's
    // harness tables, or nothing when that layer does not define it.
    static std::optional<VariantConfig> layer_variant(const HarnessConfigMap& tables, std::string_view id,
                                                      const VariantName& name);
};

}  // namespace tavrin_core::domain::config
