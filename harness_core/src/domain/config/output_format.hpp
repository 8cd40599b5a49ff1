#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/config/toml_document.hpp"

namespace tavrin_core::domain::config {

// The output format asked of each harness.
enum class OutputFormat : std::uint8_t { text, json, stream_json };

// Returns the value's one name: "text", "json" or "stream-json".
std::string_view output_format_name(OutputFormat value);

// Returns the value named exactly `name`, or nothing.
std::optional<OutputFormat> output_format_from_name(std::string_view name);

// Reads the configuration key `output_format`: a name, or a one-entry table whose key
// is the name and whose value is an empty table or array.
TomlResult<OutputFormat> deserialize_output_format(const TomlNode& value);

}  // namespace tavrin_core::domain::config
