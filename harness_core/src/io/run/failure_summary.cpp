#include "io/run/failure_summary.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "domain/events/json_text.hpp"
#include "domain/render/sanitize.hpp"
#include "text/secret_mask.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::io::run {
namespace {

using domain::events::Status;

// How many characters of harness text a summary quotes, so the line stays
// readable whatever the harness wrote.
constexpr std::size_t quote_limit = 400;
constexpr std::string_view ellipsis = "…";
constexpr std::string_view replacement = "\uFFFD";

bool is_control(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

std::string details_of(const RunResult& result)
{
    std::vector<std::string> parts{fmt::format("status {}", domain::events::word(result.status))};
    if (result.exit_code) {
        parts.push_back(fmt::format("exit {}", *result.exit_code));
    }
    if (result.failure_kind) {
        parts.push_back(fmt::format("failure_kind {}", domain::signals::word(*result.failure_kind)));
    }
    return fmt::to_string(fmt::join(parts, ", "));
}

// What the result said, in order of how much it tells: its error, the
// schema's complaint, then the tails of standard error and output.
std::string said_by(const RunResult& result)
{
    if (result.error) {
        return *result.error;
    }
    if (result.schema_error) {
        return fmt::format("the answer did not conform to the schema: {}", *result.schema_error);
    }
    if (auto excerpt = tail_excerpt(result.stderr_text, "(stderr) ")) {
        return *excerpt;
    }
    if (auto excerpt = tail_excerpt(result.stdout_text, "(stdout) ")) {
        return *excerpt;
    }
    return "nothing — it wrote no error, no stderr and no stdout";
}

std::string stopped_chain(const FallbackReport& fallback, const std::vector<RunResult>& results)
{
    const RunResult* last = results.empty() ? nullptr : &results.back();
    const std::string name = last != nullptr ? last->harness_id : fallback.ran.value_or("");
    std::string_view cause = "ran but did not succeed";
    if (fallback.stopped_without_work) {
        cause = "failed with nothing to show for it — no tool call, no billed usage, and no cause it could classify";
    } else if (last != nullptr && last->work == domain::history::RunWork::done) {
        cause = "did the task's work and did not succeed, for a cause it could not classify";
    }
    const std::string details = last != nullptr ? details_of(*last) : std::string();
    const std::string said = last != nullptr ? clean_quote(said_by(*last)) : std::string();
    return fmt::format(
        "tavrin: fallback harness `{}` {} ({}) — so the chain stopped there and tried no candidate after it; it said: {}",
        name, cause, details, said);
}

std::string none_started(const FallbackReport& fallback)
{
    std::vector<std::string> items;
    for (const FallThrough& candidate : fallback.fell_through) {
        items.push_back(fmt::format("{} [{}]", candidate.harness, word(candidate.reason)));
    }
    return fmt::format(
        "tavrin: no selected harness could be run — all {} fallback candidate(s) failed to start ({}); nothing executed",
        fallback.fell_through.size(), fmt::join(items, ", "));
}

bool not_installed(const RunResult& result)
{
    return result.status == Status::skipped && !result.available;
}

std::string none_installed(const std::vector<RunResult>& results)
{
    std::vector<std::string_view> ids;
    for (const RunResult& result : results) {
        if (std::find(ids.begin(), ids.end(), result.harness_id) == ids.end()) {
            ids.push_back(result.harness_id);
        }
    }
    return fmt::format("tavrin: no selected harness could be run — not installed: {}; nothing executed",
                       fmt::join(ids, ", "));
}

}  // namespace

std::string clean_quote(std::string_view text)
{
    // Masked first, so that neither the cleaning nor the cut can leave part
    // of a key behind.
    const std::string masked = platform::text::mask_secrets(text);
    std::string joined;
    for (std::string_view word : platform::text::split_white_space(masked)) {
        if (!joined.empty()) {
            joined += ' ';
        }
        joined += word;
    }
    std::string cleaned;
    cleaned.reserve(joined.size());
    for (std::size_t at = 0; at < joined.size();) {
        const auto scalar = platform::text::next_scalar(joined, at);
        if (!scalar.valid) {
            cleaned += replacement;
        } else if (!is_control(scalar.value) && !domain::render::steers_layout(scalar.value)) {
            cleaned.append(joined, at, scalar.length);
        }
        at += scalar.length;
    }
    if (platform::text::count_scalars(cleaned) <= quote_limit) {
        return cleaned;
    }
    std::string cut(platform::text::prefix_scalars(cleaned, quote_limit));
    cut += ellipsis;
    return cut;
}

bool did_not_succeed(const RunResult& result, bool require_available)
{
    if (result.schema_valid == false || result.failure_kind) {
        return true;
    }
    switch (result.status) {
        case Status::nonzero:
        case Status::timeout:
        case Status::cancelled:
        case Status::spawn_error:
            return true;
        case Status::skipped:
            return require_available && !result.available;
        case Status::ok:
        case Status::planned:
            break;
    }
    return false;
}

std::string failure_summary(const RunReport& report, bool require_available)
{
    const auto& results = report.results;
    if (report.fallback) {
        return report.fallback->ran ? stopped_chain(*report.fallback, results)
                                    : none_started(*report.fallback);
    }
    if (require_available && !results.empty() && std::all_of(results.begin(), results.end(), not_installed)) {
        return none_installed(results);
    }
    const auto failed = std::count_if(results.begin(), results.end(), [&](const RunResult& result) {
        return did_not_succeed(result, require_available);
    });
    return fmt::format("tavrin: {}/{} harness run(s) did not succeed (see results[].status and results[].error)",
                       failed, results.size());
}

std::optional<std::string> tail_excerpt(std::string_view text, std::string_view label)
{
    std::vector<std::string_view> lines;
    for (std::string_view line : domain::events::split_lines(text)) {
        line = platform::text::trim_white_space(line);
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    if (lines.empty()) {
        return std::nullopt;
    }
    const std::size_t label_size = platform::text::count_scalars(label);
    const std::size_t budget = label_size < quote_limit ? quote_limit - label_size : 0;

    // Walk back from the last line, keeping room for a space before each
    // line and for the ellipsis that marks the lines left out.
    std::size_t first = lines.size() - 1;
    std::size_t used = platform::text::count_scalars(lines.back());
    while (first > 0) {
        const std::size_t size = platform::text::count_scalars(lines[first - 1]);
        if (used + size + 1 + 1 > budget) {
            break;
        }
        used += size + 1;
        --first;
    }
    std::string excerpt(label);
    if (first > 0) {
        excerpt += ellipsis;
    }
    excerpt += fmt::to_string(fmt::join(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end(), " "));
    return excerpt;
}

std::optional<std::string> quote_tail(std::string_view text)
{
    auto tail = tail_excerpt(text, "");
    if (!tail) {
        return std::nullopt;
    }
    return clean_quote(*tail);
}

}  // namespace tavrin_core::io::run
