#pragma once

#include <span>
#include <string>
#include <string_view>

namespace platform::text {

// The parts as a sentence lists them, the last two joined by `last_joint`
// (" and ", " or "): "a", "a and b", "a, b and c"; empty for none.
std::string spoken_list(std::span<const std::string> parts, std::string_view last_joint);

}  // namespace platform::text
