#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config/harness_config.hpp"
#include "domain/config/hook_entry.hpp"
#include "domain/config/output_format.hpp"
#include "domain/config/permission_mode.hpp"
#include "domain/config/run_mode.hpp"
#include "domain/config/toml_document.hpp"
#include "domain/config/value_readers.hpp"

namespace tavrin_core::domain::config {

// The settings of one configuration file (or layer). Every member is unset
// when its key is absent, and no default is filled in while reading; `env`
// and `harness` are empty instead. An empty list or map given in the file is
// set, so that it replaces a lower layer's value.
struct FileConfig {
    std::optional<std::string> extends;
    std::optional<bool> all;
    std::optional<std::vector<std::string>> harnesses;
    std::optional<std::vector<std::string>> exclude;
    std::optional<std::string> model;
    std::optional<std::vector<std::string>> models;
    std::optional<std::string> system;
    std::optional<std::string> reasoning;
    std::optional<bool> bypass;
    std::optional<PermissionMode> mode;
    std::optional<std::uint64_t> timeout;
    std::optional<OutputFormat> output_format;
    std::optional<bool> stream;
    std::optional<std::string> schema_file;
    std::optional<std::uint32_t> schema_max_retries;
    std::optional<std::uint32_t> server_overloaded_max_retries;
    std::optional<std::size_t> max_parallel;
    std::optional<RunMode> run_mode;
    std::optional<bool> require_available;
    std::optional<bool> history;
    std::optional<std::string> history_dir;
    std::optional<std::string> history_pointer_file;
    std::optional<StringMap> history_labels;
    std::optional<std::vector<std::string>> allowed_tools;
    std::optional<std::vector<std::string>> denied_tools;
    std::optional<std::vector<HookEntry>> hooks;
    StringMap env;
    HarnessConfigMap harness;

    // Returns the member index (0 to 27) of `key`, or "unknown field `{}`,
    // expected one of …" listing the 28 names, without a position.
    static TomlResult<std::size_t> visit_field(std::string_view key);

    // Parses one file's text and reads its top-level table. Fails with the
    // first fault met (keys in byte order); the error carries the text, so
    // `render()` shows its line, column and carets.
    static TomlResult<FileConfig> from_toml_str(std::string_view text);

    // Reads the top-level table of a parsed document. An error that points
    // nowhere is given the table's span.
    static TomlResult<FileConfig> deserialize(const TomlNode& root);

    // Checks what reading cannot: harness ids against the registry, usable
    // `[[hooks]]` entries, fields each harness's own configuration file can
    // take, tables where tables belong, environment-variable and variant
    // names. Fails with the message of the first broken rule;
    // each file (or the environment layer) is checked on its own.
    std::expected<void, std::string> validate() const;

    // Lays `overlay` over `base`: what the overlay sets wins (lists whole),
    // maps merge key by key, harness and variant tables field by field, and
    // `all` and `harnesses` always come from one side together. `extends` is
    // dropped. Cannot fail.
    static FileConfig merge(FileConfig base, FileConfig overlay);

    // Returns the variant table named by `identity` ("<id>:<variant>", split
    // at the first ':'), or null when it has no ':' or is not configured.
    const VariantConfig* find_variant(std::string_view identity) const;
    // Returns the model for `identity`: its variant's, else its harness
    // table's, else the top-level one; none when none is set.
    std::optional<std::string> model_for(std::string_view identity) const;
    // As `model_for`, for `reasoning`.
    std::optional<std::string> reasoning_for(std::string_view identity) const;
    // Returns the variant's `bin`, else the harness table's (no top-level
    // fallback); none when neither sets it.
    std::optional<std::string> bin_for(std::string_view identity) const;
    // As `bin_for`, for `args`; empty when neither sets them.
    std::vector<std::string> args_for(std::string_view identity) const;

    bool operator==(const FileConfig&) const = default;
};

// Reads the value of `extends`: a string that is non-empty and holds no NUL.
TomlResult<std::string> deserialize_extends(const TomlNode& value);

}  // namespace tavrin_core::domain::config
