#pragma once

#include <cstdint>
#include <optional>

#include "report/usage.hpp"

namespace quorvel::engine {

// `a + b`, held at the largest value instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// Adds every member `addend` has into `total` (an absent member of `total`
// counting as 0); members `addend` lacks stay as they were. Token counts
// saturate.
void add_usage(report::Usage& total, const report::Usage& addend);

// As above for optional usages: no addend changes nothing; an addend makes
// an absent total present first.
void add_usage(std::optional<report::Usage>& total, const std::optional<report::Usage>& addend);

}  // namespace quorvel::engine
