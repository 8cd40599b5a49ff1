/*
 * Converts output formats to and from their names, with one array behind all three functions: a
 * format's value is its name's position.
 */
#include "domain/config/output_format.hpp"

#include <array>

#include "domain/config/toml_reading.hpp"

namespace tavrin_core::domain::config {

namespace {

// Must keep the enumerators' order, since positions are cast both ways: index 2 is both
// "stream-json" and `stream_json`.
constexpr std::array<std::string_view, 3> names = {"text", "json", "stream-json"};

}  // namespace

std::string_view output_format_name(OutputFormat value)
{
    return names[static_cast<std::size_t>(value)];
}

std::optional<OutputFormat> output_format_from_name(std::string_view name)
{
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return static_cast<OutputFormat>(i);
        }
    }
    return std::nullopt;
}

TomlResult<OutputFormat> deserialize_output_format(const TomlNode& value)
{
    auto index = read_enumeration(value, names);
    if (!index) {
        return std::unexpected(std::move(index.error()));
    }
    return static_cast<OutputFormat>(*index);
}

}  // namespace tavrin_core::domain::config
