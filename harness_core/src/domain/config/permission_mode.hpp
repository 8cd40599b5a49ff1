#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "domain/config/toml_document.hpp"
#include "json/error.hpp"
#include "json/source.hpp"

namespace tavrin_core::domain::config {

// How far a harness may act without asking, from most to least guarded. The
// underlying value is the mode's code.
enum class PermissionMode : std::uint8_t { read_only, plan, default_, edit, auto_, bypass };

// Returns the mode's one name: "read-only", "plan", "default", "edit", "auto"
// or "bypass".
std::string_view permission_mode_name(PermissionMode mode);

// Returns the six names in order, joined by ", ".
std::string permission_mode_variant_list();

// Parses an exact name (no trimming, no case folding); otherwise fails with
// "must be one of {list}, got `{text}`".
std::expected<PermissionMode, std::string> permission_mode_from_env_str(std::string_view text);

// Returns the JSON string holding the mode's name.
nlohmann::ordered_json permission_mode_to_json(PermissionMode mode);

// Reads a mode from a JSON string, or from an object whose single member is
// named after the mode and holds null. Fails with the enumeration refusals of
// the JSON readers ("unknown variant `{}`, expected one of …", …).
std::expected<PermissionMode, platform::json::Error> read_permission_mode(platform::json::Source& in);

// Reads the configuration key `mode`: a name, or a one-entry table whose key
// is the name and whose value is an empty table or array.
TomlResult<PermissionMode> deserialize_permission_mode(const TomlNode& value);

}  // namespace tavrin_core::domain::config
