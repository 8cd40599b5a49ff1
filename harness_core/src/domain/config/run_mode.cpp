/*
 * Converts run modes to and from their names through one array, in which a mode's value is its
 * name's position.
 */
#include "domain/config/run_mode.hpp"

#include <array>

#include "domain/config/toml_reading.hpp"

namespace tavrin_core::domain::config {

namespace {

// Keep this in step with the enumerators: index 1 must stay "fallback" as long as
// `RunMode::fallback` is 1, because positions are cast unchecked.
constexpr std::array<std::string_view, 2> names = {"parallel", "fallback"};

}  // namespace

std::string_view run_mode_name(RunMode value)
{
    return names[static_cast<std::size_t>(value)];
}

std::optional<RunMode> run_mode_from_name(std::string_view name)
{
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return static_cast<RunMode>(i);
        }
    }
    return std::nullopt;
}

TomlResult<RunMode> deserialize_run_mode(const TomlNode& value)
{
    auto index = read_enumeration(value, names);
    if (!index) {
        return std::unexpected(std::move(index.error()));
    }
    return static_cast<RunMode>(*index);
}

}  // namespace tavrin_core::domain::config
