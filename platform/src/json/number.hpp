#pragma once

#include <cstdint>
#include <variant>

namespace platform::json {

// A JSON number as read: a non-negative integer, a negative integer, or a
// float (a fraction or an exponent was written, or the integer does not fit
// 64 bits; "-0" is the float -0.0).
using Number = std::variant<std::uint64_t, std::int64_t, double>;

}  // namespace platform::json
