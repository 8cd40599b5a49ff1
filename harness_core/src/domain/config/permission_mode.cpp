#include "domain/config/permission_mode.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "domain/config/toml_reading.hpp"

namespace tavrin_core::domain::config {

namespace {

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

std::string unknown_variant_text(std::string_view text)
{
    return "unknown variant `" + std::string(text) + "`, expected " + expected_names(names);
}

std::string json_found_text(const nlohmann::ordered_json& value)
{
    switch (value.type()) {
    case nlohmann::ordered_json::value_t::null: return "null";
    case nlohmann::ordered_json::value_t::boolean:
        return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::ordered_json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case nlohmann::ordered_json::value_t::string: return "string " + value.dump();
    case nlohmann::ordered_json::value_t::array: return "sequence";
    case nlohmann::ordered_json::value_t::object: return "map";
    default: return "map";
    }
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
        if (!out.empty()) {
            out += ", ";
        }
        out += name;
    }
    return out;
}

std::expected<PermissionMode, std::string> permission_mode_from_env_str(std::string_view text)
{
    if (auto mode = from_name(text)) {
        return *mode;
    }
    return std::unexpected("must be one of " + permission_mode_variant_list() + ", got `" + std::string(text) + "`");
}

nlohmann::ordered_json permission_mode_to_json(PermissionMode mode)
{
    return nlohmann::ordered_json(std::string(permission_mode_name(mode)));
}

std::expected<PermissionMode, std::string> permission_mode_from_json(const nlohmann::ordered_json& value)
{
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (auto mode = from_name(text)) {
            return *mode;
        }
        return std::unexpected(unknown_variant_text(text));
    }
    if (!value.is_object()) {
        return std::unexpected("invalid type: " + json_found_text(value) + ", expected string or map");
    }
    if (value.size() != 1) {
        return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    }
    // The name is identified before its value is looked at.
    const auto member = value.items().begin();
    const auto mode = from_name(member.key());
    if (!mode) {
        return std::unexpected(unknown_variant_text(member.key()));
    }
    if (!member.value().is_null()) {
        return std::unexpected("invalid type: " + json_found_text(member.value()) + ", expected unit");
    }
    return *mode;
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
