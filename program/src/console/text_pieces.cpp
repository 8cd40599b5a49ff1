/*
 * Lays out text for the console: heading rules, prefixed blocks, one-line summaries and durations.
 * Widths are counted in Unicode scalars, not bytes. Rules and summaries sanitize their input,
 * while the prefixed block takes its text as given, so its callers sanitize first.
 */
#include "console/text_pieces.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "domain/events/json_text.hpp"
#include "domain/render/sanitize.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quorvel::console {
namespace {

using tavrin_core::domain::events::split_lines;
using tavrin_core::domain::render::sanitize;

constexpr std::size_t rule_width = 64;
constexpr std::size_t min_rule_tail = 2;
constexpr std::size_t max_summary_chars = 120;

// Takes a string because the rule's dash is several bytes in UTF-8 and cannot be repeated as one
// char.
std::string repeated(std::string_view piece, std::size_t count)
{
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        out += piece;
    }
    return out;
}

}  // namespace

std::string rule(std::string_view text)
{
    std::string clean = sanitize(text);
    // A line feed left in the text would break the rule over two lines.
    std::replace(clean.begin(), clean.end(), '\n', ' ');
    std::string line = "── " + clean + " ";
    const std::size_t used = platform::text::count_scalars(line);
    // Adding on the left avoids an unsigned subtraction below zero. A text of 10 scalars uses 14
    // and gets 50 dashes; one of 60 uses 64 and still gets 2.
    const std::size_t tail = used + min_rule_tail > rule_width ? min_rule_tail : rule_width - used;
    return line + repeated("─", tail);
}

std::string prefixed(std::string_view prefix, std::string_view text)
{
    const auto lines = split_lines(text);
    if (lines.empty()) {
        return std::string(platform::text::trim_end_white_space(prefix));
    }
    const std::string indent(platform::text::count_scalars(prefix), ' ');
    std::string out(prefix);
    out += lines.front();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        out += '\n';
        // Empty lines get no indent, so no trailing spaces are written.
        if (!lines[i].empty()) {
            out += indent;
            out += lines[i];
        }
    }
    return out;
}

std::string line_summary(std::string_view text)
{
    const std::string clean = sanitize(text);
    const auto lines = split_lines(clean);
    const auto chosen = std::find_if(lines.begin(), lines.end(),
                                     [](std::string_view line) { return !platform::text::is_blank(line); });
    if (chosen == lines.end()) {
        return {};
    }
    // The limit applies before the line count is added, so the result can be longer than it.
    std::string out =
        platform::text::truncate_with_ellipsis(platform::text::trim_white_space(*chosen), max_summary_chars);
    const auto further = std::count_if(std::next(chosen), lines.end(),
                                       [](std::string_view line) { return !platform::text::is_blank(line); });
    if (further != 0) {
        out += fmt::format(" (+{} line{})", further, further == 1 ? "" : "s");
    }
    return out;
}

std::string duration(std::uint64_t millis)
{
    constexpr std::uint64_t second = 1000;
    constexpr std::uint64_t minute = 60 * second;
    constexpr std::uint64_t hour = 60 * minute;
    if (millis < second) {
        return fmt::format("{}ms", millis);
    }
    if (millis < minute) {
        return fmt::format("{}s", millis / second);
    }
    if (millis < hour) {
        // The remainder is taken before the division: 125000 ms gives 2 minutes and 5000 ms, shown
        // as "2m05s". Fractions are cut, not rounded.
        return fmt::format("{}m{:02}s", millis / minute, millis % minute / second);
    }
    return fmt::format("{}h{:02}m", millis / hour, millis % hour / minute);
}

}  // namespace quorvel::console
