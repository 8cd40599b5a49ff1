#pragma once

#include <cstddef>

namespace platform::json {

// Containers nested this deep are refused with "recursion limit exceeded";
// values are read up to one level less. Text from outside is read with it.
inline constexpr std::size_t max_depth = 128;

}  // namespace platform::json
