/*
 * Adds up token counts and costs so that a figure stays absent until some addend supplies it. The
 * optional overload hands on to the plain one, which saturates token counts but adds cost as an
 * ordinary double.
 */
#include "engine/usage_sum.hpp"

#include <limits>

namespace quorvel::engine {
namespace {

void add_tokens(std::optional<std::uint64_t>& total, const std::optional<std::uint64_t>& addend)
{
    if (addend) {
        total = saturating_add(total.value_or(0), *addend);
    }
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    // Unsigned addition wraps, and a wrapped sum is smaller than a: the largest value plus 1 gives
    // 0, so the largest value is returned.
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

void add_usage(report::Usage& total, const report::Usage& addend)
{
    add_tokens(total.input_tokens, addend.input_tokens);
    add_tokens(total.output_tokens, addend.output_tokens);
    add_tokens(total.cache_read_tokens, addend.cache_read_tokens);
    add_tokens(total.cache_write_tokens, addend.cache_write_tokens);
    if (addend.cost_usd) {
        total.cost_usd = total.cost_usd.value_or(0.0) + *addend.cost_usd;
    }
}

void add_usage(std::optional<report::Usage>& total, const std::optional<report::Usage>& addend)
{
    if (!addend) {
        return;
    }
    if (!total) {
        total.emplace();
    }
    add_usage(*total, *addend);
}

}  // namespace quorvel::engine
