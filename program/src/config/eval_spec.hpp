#pragma once

#include <expected>
#include <optional>
#include <string>

#include "config/config.hpp"

namespace quorvel::config {

struct NumericScale {
    double min = 0.0;
    double max = 10.0;
};

// A validated eval: boolean when `numeric` is absent.
struct EvalSpec {
    std::string criterion;
    std::optional<NumericScale> numeric;
};

// Validates one eval: a boolean eval takes no scale; a numeric one gets 0 to
// 10 by default and must not run from a larger bound to a smaller one.
std::expected<EvalSpec, ConfigError> resolve_eval(EvalConfig eval);

}  // namespace quorvel::config
