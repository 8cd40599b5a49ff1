/*
 * Decides whether the separately stored harness, variant and combined id of a record agree,
 * comparing in place without building the joined string.
 */
#include "domain/history/harness_id_matches.hpp"

#include <string>

#include "domain/config/variant_name.hpp"

namespace tavrin_core::domain::history {

bool harness_id_matches(std::string_view harness, const std::optional<std::string_view>& variant,
                        const std::optional<std::string_view>& harness_id)
{
    if (variant && !config::VariantName::check(*variant)) {
        return false;
    }
    if (!harness_id) {
        return true;
    }
    if (!variant) {
        return *harness_id == harness;
    }
    // For `abc` and `v1` the size must be 3 + 1 + 2 = 6. Testing the size first keeps the index in
    // range and stops the prefix and suffix from overlapping.
    return harness_id->size() == harness.size() + 1 + variant->size() && harness_id->starts_with(harness) &&
           (*harness_id)[harness.size()] == ':' && harness_id->ends_with(*variant);
}

}  // namespace tavrin_core::domain::history
