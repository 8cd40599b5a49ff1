/*
 * Turns TOML text into a `FileConfig`. `from_toml_str` parses the document and hands its root to
 * `deserialize`, where `read_members` calls back with a member index and a value, and
 * `read_member` picks the reader and the target for that index. Errors are completed on the way
 * out: `deserialize` adds a position if there is none, and `from_toml_str` adds the text.
 */
#include "domain/config/file_config.hpp"

#include <array>

#include "domain/config/extends_check.hpp"
#include "domain/config/toml_reading.hpp"

namespace tavrin_core::domain::config {

namespace {

// A name's position is its member index, which `read_member` switches on, so the two must keep the
// same order: `timeout` is at 10 and is read by case 10. A name inserted in the middle shifts
// every later case.
constexpr std::array<std::string_view, 28> fields = {
    "extends",        "all",
    "harnesses",      "exclude",
    "model",          "models",
    "system",         "reasoning",
    "bypass",         "mode",
    "timeout",        "output_format",
    "stream",         "schema_file",
    "schema_max_retries", "server_overloaded_max_retries",
    "max_parallel",   "run_mode",
    "require_available", "history",
    "history_dir",    "history_pointer_file",
    "history_labels", "allowed_tools",
    "denied_tools",   "hooks",
    "env",            "harness",
};
constexpr RecordShape shape{"FileConfig", fields};

TomlResult<void> read_member(std::size_t index, const TomlNode& value, FileConfig& config)
{
    switch (index) {
    case 0: return assign(deserialize_extends(value), config.extends);
    case 1: return assign(deserialize_bool(value), config.all);
    case 2: return assign(deserialize_string_list(value), config.harnesses);
    case 3: return assign(deserialize_string_list(value), config.exclude);
    case 4: return assign(deserialize_string(value), config.model);
    case 5: return assign(deserialize_string_list(value), config.models);
    case 6: return assign(deserialize_string(value), config.system);
    case 7: return assign(deserialize_string(value), config.reasoning);
    case 8: return assign(deserialize_bool(value), config.bypass);
    case 9: return assign(deserialize_permission_mode(value), config.mode);
    case 10: return assign(deserialize_u64(value), config.timeout);
    case 11: return assign(deserialize_output_format(value), config.output_format);
    case 12: return assign(deserialize_bool(value), config.stream);
    case 13: return assign(deserialize_string(value), config.schema_file);
    case 14: return assign(deserialize_u32(value), config.schema_max_retries);
    case 15: return assign(deserialize_u32(value), config.server_overloaded_max_retries);
    case 16: return assign(deserialize_usize(value), config.max_parallel);
    case 17: return assign(deserialize_run_mode(value), config.run_mode);
    case 18: return assign(deserialize_bool(value), config.require_available);
    case 19: return assign(deserialize_bool(value), config.history);
    case 20: return assign(deserialize_string(value), config.history_dir);
    case 21: return assign(deserialize_string(value), config.history_pointer_file);
    case 22: return assign(deserialize_history_labels(value), config.history_labels);
    case 23: return assign(deserialize_string_list(value), config.allowed_tools);
    case 24: return assign(deserialize_string_list(value), config.denied_tools);
    case 25: return assign(deserialize_hook_entries(value), config.hooks);
    case 26: return assign(deserialize_string_map(value), config.env);
    // Index 27, `harness`. Being the default, it would also catch the index of a name added at the
    // end, so a new last field needs this one to get its own case.
    default: return assign(deserialize_harness_map(value), config.harness);
    }
}

}  // namespace

TomlResult<std::string> deserialize_extends(const TomlNode& value)
{
    auto text = deserialize_string(value);
    if (!text) {
        return text;
    }
    // The path is checked while its node is at hand, so a refusal points at the value itself and
    // not at the whole table.
    auto checked = check_extends(*text);
    if (!checked) {
        return std::unexpected(toml_error(std::move(checked.error()), value.span));
    }
    return std::move(*checked);
}

TomlResult<std::size_t> FileConfig::visit_field(std::string_view key)
{
    // The namespace is spelled out because the plain name would find this member function instead
    // of the shared one.
    return config::visit_field(shape, key);
}

TomlResult<FileConfig> FileConfig::deserialize(const TomlNode& root)
{
    FileConfig config;
    // Members are written straight into the local `config`, which is returned only if the whole
    // table was read, so callers never get a half-filled one.
    auto seen = read_members(shape, root, [&config](std::size_t index, const TomlNode& value) {
        return read_member(index, value, config);
    });
    if (!seen) {
        // A more exact position set by a value's reader is kept; the table's span is only the
        // fallback.
        seen.error().at_if_unplaced(root.span);
        return std::unexpected(std::move(seen.error()));
    }
    return config;
}

TomlResult<FileConfig> FileConfig::from_toml_str(std::string_view text)
{
    auto document = parse_toml_document(text);
    if (!document) {
        // The text is copied because the parameter is only a view, and the error may outlive what
        // it points to.
        document.error().source = std::string(text);
        return std::unexpected(std::move(document.error()));
    }
    auto config = deserialize(*document);
    // Reading can fail after a successful parse, so the text is attached on this path too.
    if (!config) {
        config.error().source = std::string(text);
    }
    return config;
}

}  // namespace tavrin_core::domain::config
