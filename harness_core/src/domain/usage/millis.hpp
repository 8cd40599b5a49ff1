#pragma once

#include <string>

namespace tavrin_core::domain::usage {

// Whole milliseconds: durations and epoch instants, wide enough that no sum
// of real durations wraps.
using Millis = unsigned __int128;

// The decimal digits of `value` (up to 39 of them).
std::string to_decimal(Millis value);

// `a + b`, held at the largest value instead of wrapping.
Millis saturating_add(Millis a, Millis b);

}  // namespace tavrin_core::domain::usage
