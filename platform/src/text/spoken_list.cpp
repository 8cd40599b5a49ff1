/*
 * Joins the parts in one pass, choosing each joint by position.
 */
#include "text/spoken_list.hpp"

namespace platform::text {

std::string spoken_list(std::span<const std::string> parts, std::string_view last_joint)
{
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            // With two parts the first joint is already the last, so no comma appears.
            text += i + 1 == parts.size() ? last_joint : std::string_view(", ");
        }
        text += parts[i];
    }
    return text;
}

}  // namespace platform::text
