#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config/toml_document.hpp"
#include "domain/config/toml_value.hpp"
#include "domain/config/value_readers.hpp"
#include "domain/config/variant_name.hpp"

namespace tavrin_core::domain::config {

// One `[harness.<id>.variant.<name>]` table. Optional members are unset when
// absent; an empty text or list given in the file is set.
struct VariantConfig {
    std::optional<std::string> model;
    std::optional<std::string> reasoning;
    std::optional<std::string> bin;
    std::optional<std::vector<std::string>> args;
    std::optional<std::vector<std::string>> allowed_tools;
    std::optional<std::vector<std::string>> denied_tools;
    std::optional<TomlValue> hooks;
    std::optional<TomlValue> settings;
    StringMap env;
    std::optional<std::string> env_file;
    StringMap env_from;
    std::vector<std::string> unset_env;

    // Returns the member index (0 to 11) of `key`, or "unknown field `{}`,
    // expected one of …" listing the twelve names, without a position.
    static TomlResult<std::size_t> visit_field(std::string_view key);

    bool operator==(const VariantConfig&) const = default;
};

// One `[harness.<id>]` table with its named variants.
struct HarnessConfig {
    std::optional<std::string> model;
    std::optional<std::string> reasoning;
    std::optional<std::string> bin;
    std::optional<std::vector<std::string>> args;
    std::optional<std::vector<std::string>> allowed_tools;
    std::optional<std::vector<std::string>> denied_tools;
    std::optional<TomlValue> hooks;
    std::optional<TomlValue> settings;
    StringMap env;
    std::map<VariantName, VariantConfig> variant;

    // Returns the member index (0 to 9) of `key`, or "unknown field `{}`,
    // expected one of …" listing the ten names, without a position.
    static TomlResult<std::size_t> visit_field(std::string_view key);

    bool operator==(const HarnessConfig&) const = default;
};

// Harness id (taken as written; checked by validation) to its table.
using HarnessConfigMap = std::map<std::string, HarnessConfig>;
using VariantMap = std::map<VariantName, VariantConfig>;

// Reads a variant from a table, or from an array of its twelve members in
// order (the first eight and `env_file` required).
TomlResult<VariantConfig> deserialize_variant_config(const TomlNode& value);

// Reads a harness's `variant` table; each key must be a valid variant name,
// checked before its table is read.
TomlResult<VariantMap> deserialize_variant_map(const TomlNode& value);

// Reads a harness from a table, or from an array of its ten members in order
// (the first eight required).
TomlResult<HarnessConfig> deserialize_harness_config(const TomlNode& value);

// Reads the `harness` table: harness ids in byte order to their tables.
TomlResult<HarnessConfigMap> deserialize_harness_map(const TomlNode& value);

}  // namespace tavrin_core::domain::config
