#pragma once

#include <string>

namespace platform::json {

// Whether a positive exponent in scientific notation carries its `+`.
enum class ExponentSign { always, when_negative };

// Appends the shortest decimal text that reads back as the finite `value`:
// plain notation with at least one fractional digit when the decimal exponent
// lies in [-5, 15] (7.0, 0.00001), scientific notation otherwise (1e+16,
// 1.5e-7). Zero is 0.0 and negative zero -0.0.
void append_double(std::string& out, double value, ExponentSign sign);

}  // namespace platform::json
