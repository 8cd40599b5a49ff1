/*
 * Guards what a verdict's value can hold and reads it back without throwing.
 */
#include "report/report.hpp"

#include <cmath>

namespace quorvel::report {

std::optional<JudgeValue> JudgeValue::number(double score)
{
    if (!std::isfinite(score)) {
        return std::nullopt;
    }
    return JudgeValue(score);
}

bool JudgeValue::as_boolean() const
{
    // `get_if` gives null for the other alternative, where `std::get` would throw.
    const bool* value = std::get_if<bool>(&value_);
    return value != nullptr && *value;
}

double JudgeValue::as_number() const
{
    const double* score = std::get_if<double>(&value_);
    return score != nullptr ? *score : 0.0;
}

}  // namespace quorvel::report
