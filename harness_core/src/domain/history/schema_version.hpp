#pragma once

#include <optional>
#include <string_view>

namespace tavrin_core::domain::history {

// The minor of a 1.x version text: "1.0" to "1.9" give 0 to 9; nothing for
// any other text ("1.10", "1.0.0", "2.0", "1").
std::optional<unsigned> schema_minor(std::string_view version);

// True when both texts are 1.x versions and `version`'s minor is at least
// `minimum`'s.
bool version_at_least(std::string_view version, std::string_view minimum);

}  // namespace tavrin_core::domain::history
