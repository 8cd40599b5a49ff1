/*
 * Table rows run resolve_eval on one eval each and compare either the resolved scale or the full
 * error text. A boolean eval must come without a scale, and a numeric one gets 0 to 10 when none
 * is given. A NaN bound is tested apart from the table, because NaN never compares equal to
 * itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "config/eval_spec.hpp"

namespace {

using namespace quorvel::config;

TEST(EvalResolve, Table)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string name;
        EvalConfig eval;
        std::optional<NumericScale> numeric;  // when it resolves
        std::string message;                  // when it fails
    };
    // Equal bounds such as 3 and 3 resolve; only a min above the max is refused. The bounds appear
    // in the message in plain decimal form, so 1e16 must print as 10000000000000000 and not with
    // an exponent.
    const Case cases[] = {
        {"boolean", {"builds", JudgeKind::boolean, std::nullopt}, std::nullopt, ""},
        {"boolean with scale", {"builds", JudgeKind::boolean, std::pair{1.0, 5.0}}, std::nullopt,
         "eval `builds` is boolean but has a `scale` (only numeric evals take one)"},
        {"numeric default", {"style", JudgeKind::numeric, std::nullopt}, NumericScale{0, 10}, ""},
        {"numeric equal bounds", {"style", JudgeKind::numeric, std::pair{3.0, 3.0}}, NumericScale{3, 3}, ""},
        {"upside down", {"style", JudgeKind::numeric, std::pair{5.0, 1.0}}, std::nullopt,
         "eval `style` has scale min (5) greater than max (1)"},
        {"upside down fractions", {"s", JudgeKind::numeric, std::pair{2.5, 0.001}}, std::nullopt,
         "eval `s` has scale min (2.5) greater than max (0.001)"},
        {"large whole bound", {"s", JudgeKind::numeric, std::pair{1e16, 0.0}}, std::nullopt,
         "eval `s` has scale min (10000000000000000) greater than max (0)"},
    };
    for (const Case& c : cases) {
        const auto spec = resolve_eval(c.eval);
        // A row with a message expects a refusal; every other row expects a spec.
        if (!c.message.empty()) {
            ASSERT_FALSE(spec.has_value()) << c.name;
            EXPECT_EQ(spec.error().message, c.message) << c.name;
            continue;
        }
        ASSERT_TRUE(spec.has_value()) << c.name << ": " << spec.error().message;
        EXPECT_EQ(spec->criterion, c.eval.criterion) << c.name;
        ASSERT_EQ(spec->numeric.has_value(), c.numeric.has_value()) << c.name;
        if (c.numeric) {
            EXPECT_EQ(spec->numeric->min, c.numeric->min) << c.name;
            EXPECT_EQ(spec->numeric->max, c.numeric->max) << c.name;
        }
    }

    // With NaN as min, `min > max` is false, so the pair is expected to resolve and keep its NaN.
    const auto not_a_number = resolve_eval({"n", JudgeKind::numeric, std::pair{nan, 1.0}});
    ASSERT_TRUE(not_a_number.has_value());
    EXPECT_TRUE(std::isnan(not_a_number->numeric->min));
}

}  // namespace
