/*
 * Finds which known word a mistyped one probably meant. closest_match lowers both sides, measures
 * each candidate with edit_distance, drops those beyond that candidate's tolerance and keeps the
 * smallest distance left. Nothing is kept between calls.
 */
#include "cli/suggest.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace quorvel::cli {
namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// A third of the name may be mistyped, and at least one letter; more than
// that and the suggestion is more often noise than help.
std::size_t tolerance(std::string_view candidate)
{
    // Integer division: names of up to five letters allow 1 edit, six to eight allow 2, nine allow
    // 3.
    return std::max<std::size_t>(1, candidate.size() / 3);
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b)
{
    // Three rows of the optimal-string-alignment table suffice.
    std::vector<std::size_t> before(b.size() + 1);
    std::vector<std::size_t> previous(b.size() + 1);
    std::vector<std::size_t> current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        previous[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            // Swapped neighbours cost one edit on top of the row two back, so "rnu" against "run"
            // gives 1 rather than 2. The guards keep both look-back indexes in range.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        // After both swaps `previous` holds the row just finished and `current` the oldest one,
        // which the next pass overwrites.
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[b.size()];
}

std::optional<std::string_view> closest_match(std::string_view typed, std::span<const std::string_view> candidates)
{
    const std::string wanted = lower(typed);
    std::optional<std::string_view> best;
    std::size_t best_distance = 0;
    for (const std::string_view candidate : candidates) {
        const std::size_t distance = edit_distance(wanted, lower(candidate));
        // The second test refuses a match that keeps nothing of the input: empty input matches no
        // candidate, and "x" never suggests "y".
        if (distance > tolerance(candidate) || distance >= wanted.size()) {
            continue;
        }
        if (!best || distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

}  // namespace quorvel::cli
