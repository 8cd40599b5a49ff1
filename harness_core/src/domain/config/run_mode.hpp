#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/config/toml_document.hpp"

namespace tavrin_core::domain::config {

// How the selected harnesses run: together, or one at a time until one runs.
enum class RunMode : std::uint8_t { parallel, fallback };

// Returns the value's one name: "parallel" or "fallback".
std::string_view run_mode_name(RunMode value);

// Returns the value named exactly `name`, or nothing.
std::optional<RunMode> run_mode_from_name(std::string_view name);

// Reads the configuration key `run_mode`: a name, or a one-entry table whose key
// is the name and whose value is an empty table or array.
TomlResult<RunMode> deserialize_run_mode(const TomlNode& value);

}  // namespace tavrin_core::domain::config
