/*
 * Turns a three-character 1.x version text into its minor digit and compares two such texts by
 * that number.
 */
#include "domain/history/schema_version.hpp"

namespace tavrin_core::domain::history {

std::optional<unsigned> schema_minor(std::string_view version)
{
    if (version.size() != 3 || version[0] != '1' || version[1] != '.' || version[2] < '0' || version[2] > '9') {
        return std::nullopt;
    }
    return static_cast<unsigned>(version[2] - '0');
}

bool version_at_least(std::string_view version, std::string_view minimum)
{
    const auto have = schema_minor(version);
    const auto need = schema_minor(minimum);
    // An unreadable text on either side gives false, so "2.0" is not even at least "2.0".
    return have && need && *have >= *need;
}

}  // namespace tavrin_core::domain::history
