/*
 * Translates permission modes to and from text for environment strings, JSON and TOML. One array
 * of names serves every direction: writing indexes it by the mode's value, and reading finds a
 * name's position and casts that back to a mode.
 */
#include "domain/config/permission_mode.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "domain/config/toml_reading.hpp"
#include "json/enumeration.hpp"

namespace tavrin_core::domain::config {

namespace {

// A name's position must equal its enumerator's value: "edit" at index 3 is
// `PermissionMode::edit`. Reordering one list alone would silently change which mode a text
// selects.
constexpr std::array<std::string_view, 6> names = {"read-only", "plan", "default", "edit", "auto", "bypass"};

std::optional<PermissionMode> from_name(std::string_view text)
{
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) {
            return static_cast<PermissionMode>(i);
        }
    }
    return std::nullopt;
}

}  // namespace

std::string_view permission_mode_name(PermissionMode mode)
{
    return names[static_cast<std::size_t>(mode)];
}

std::string permission_mode_variant_list()
{
    std::string out;
    for (const auto name : names) {
        // `out` is empty only before the first name, so no separator leads or trails.
        if (!out.empty()) {
            out += ", ";
        }
        out += name;
    }
    return out;
}

std::expected<PermissionMode, std::string> permission_mode_from_env_str(std::string_view text)
{
    // The match is exact, so "Plan" or " plan" falls through to the error, which quotes the text
    // as given.
    if (auto mode = from_name(text)) {
        return *mode;
    }
    return std::unexpected("must be one of " + permission_mode_variant_list() + ", got `" + std::string(text) + "`");
}

nlohmann::ordered_json permission_mode_to_json(PermissionMode mode)
{
    return nlohmann::ordered_json(std::string(permission_mode_name(mode)));
}

std::expected<PermissionMode, platform::json::Error> read_permission_mode(platform::json::Source& in)
{
    auto index = platform::json::read_variant(in, names);
    if (!index) {
        return std::unexpected(std::move(index.error()));
    }
    return static_cast<PermissionMode>(*index);
}

TomlResult<PermissionMode> deserialize_permission_mode(const TomlNode& value)
{
    auto index = read_enumeration(value, names);
    if (!index) {
        return std::unexpected(std::move(index.error()));
    }
    return static_cast<PermissionMode>(*index);
}

}  // namespace tavrin_core::domain::config
