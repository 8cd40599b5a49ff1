/*
 * Turns an `EvalConfig` into an `EvalSpec`, refusing a scale on a boolean eval and a numeric scale
 * whose minimum exceeds its maximum.
 */
#include "config/eval_spec.hpp"

#include "config/yaml_reader.hpp"

namespace quorvel::config {

std::expected<EvalSpec, ConfigError> resolve_eval(EvalConfig eval)
{
    if (eval.kind == JudgeKind::boolean) {
        if (eval.scale) {
            return std::unexpected(ConfigError{"eval `" + eval.criterion +
                                               "` is boolean but has a `scale` (only numeric evals take one)"});
        }
        return EvalSpec{std::move(eval.criterion), std::nullopt};
    }
    // Starts as 0 to 10, which stays in force when no scale is written.
    NumericScale scale;
    if (eval.scale) {
        scale = NumericScale{eval.scale->first, eval.scale->second};
    }
    // A bound that is not a number compares false and passes.
    if (scale.min > scale.max) {
        // Equal bounds get past the test: 5 to 5 is accepted, 10 to 0 ends here.
        return std::unexpected(ConfigError{"eval `" + eval.criterion + "` has scale min (" +
                                           yaml::plain_float(scale.min, false) + ") greater than max (" +
                                           yaml::plain_float(scale.max, false) + ")"});
    }
    return EvalSpec{std::move(eval.criterion), scale};
}

}  // namespace quorvel::config
