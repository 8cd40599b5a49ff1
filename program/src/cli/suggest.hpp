#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace quorvel::cli {

// The number of single-letter insertions, deletions, substitutions and swaps
// of neighbours that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate closest to `typed` when it is close enough to be a likely
// typo (ASCII case ignored), otherwise nullopt. Ties keep the earlier candidate.
std::optional<std::string_view> closest_match(std::string_view typed, std::span<const std::string_view> candidates);

}  // namespace quorvel::cli
