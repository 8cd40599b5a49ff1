/*
 * Decimal text and capped addition for `Millis`, a 128-bit integer that `std::to_string` has no
 * standard overload for.
 */
#include "domain/usage/millis.hpp"

#include <algorithm>
#include <limits>

namespace tavrin_core::domain::usage {

std::string to_decimal(Millis value) {
    if (value == 0) {
        return "0";
    }
    std::string digits;
    // Digits come out lowest first: 120 gathers as "021" until the reversal.
    while (value > 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

Millis saturating_add(Millis a, Millis b) {
    Millis most = std::numeric_limits<Millis>::max();
    return a > most - b ? most : a + b;
}

}  // namespace tavrin_core::domain::usage
