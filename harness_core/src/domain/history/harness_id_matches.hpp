#pragma once

#include <optional>
#include <string_view>

namespace tavrin_core::domain::history {

// True when `harness_id`, if given, spells `harness` (and `:variant` when a
// variant is given); always false for a variant that is not a valid variant
// name.
bool harness_id_matches(std::string_view harness, const std::optional<std::string_view>& variant,
                        const std::optional<std::string_view>& harness_id);

}  // namespace tavrin_core::domain::history
