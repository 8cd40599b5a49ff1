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

constexpr char escape = '\x1B';
constexpr char32_t c1_csi = 0x9B;

bool in_range(char c, unsigned char low, unsigned char high)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte >= low && byte <= high;
}

// Past the body of a control sequence that starts at `at`: parameter and
// intermediate bytes, then its final byte. A sequence broken off by any
// other byte ends before it.
std::size_t csi_end(std::string_view text, std::size_t at)
{
    while (at < text.size() && in_range(text[at], 0x20, 0x3F)) {
        ++at;
    }
    return at < text.size() && in_range(text[at], 0x40, 0x7E) ? at + 1 : at;
}

// Past the body of a control string (an operating system command and its
// kin) that starts at `at`: up to BEL or the string terminator (ESC \ or
// U+009C). Another ESC, CAN, SUB or a line feed breaks it off before
// itself, so a stray opening swallows no more than the rest of its line.
std::size_t control_string_end(std::string_view text, std::size_t at)
{
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '\a') {
            return at + 1;
        }
        if (c == escape) {
            return at + 1 < text.size() && text[at + 1] == '\\' ? at + 2 : at;
        }
        if (c == '\n' || c == '\x18' || c == '\x1A') {
            return at;
        }
        if (c == '\xC2' && at + 1 < text.size() && text[at + 1] == '\x9C') {
            return at + 2;
        }
    }
    return at;
}

// When an escape sequence starts at `at` (ESC, or the 8-bit introducer of a
// control sequence or a control string, encoded or as a lone byte), the
// position past it; otherwise `at` itself.
std::size_t escape_end(std::string_view text, std::size_t at)
{
    const char c = text[at];
    if (c == escape) {
        if (at + 1 >= text.size()) {
            return at + 1;
        }
        const char kind = text[at + 1];
        if (kind == '[') {
            return csi_end(text, at + 2);
        }
        if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
            return control_string_end(text, at + 2);
        }
        // ESC, intermediate bytes, a final byte: `ESC c`, `ESC ( B`.
        std::size_t end = at + 1;
        while (end < text.size() && in_range(text[end], 0x20, 0x2F)) {
            ++end;
        }
        return end < text.size() && in_range(text[end], 0x30, 0x7E) ? end + 1 : end;
    }
    // U+0090 DCS, U+0098 SOS, U+009B CSI, U+009D OSC, U+009E PM, U+009F APC;
    // each also as the lone byte a program in an 8-bit code writes.
    std::size_t body = at + 1;
    char32_t introducer = static_cast<unsigned char>(c);
    if (c == '\xC2' && at + 1 < text.size()) {
        introducer = static_cast<unsigned char>(text[at + 1]);
        body = at + 2;
    }
    if (introducer == c1_csi) {
        return csi_end(text, body);
    }
    if (introducer == 0x90 || introducer == 0x98 || introducer == 0x9D || introducer == 0x9E || introducer == 0x9F) {
        return control_string_end(text, body);
    }
    return at;
}

// `text` as quorvel shows a program's words: escape sequences removed
// whole, other control characters and the characters that steer the layout
// removed, bytes that are not UTF-8 replaced, every run of white space one
// space and none at either end.
std::string cleaned(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool space = false;
    for (std::size_t at = 0; at < text.size();) {
        if (const std::size_t end = escape_end(text, at); end != at) {
            at = end;
            continue;
        }
        const auto scalar = platform::text::next_scalar(text, at);
        if (scalar.valid && platform::text::is_white_space(scalar.value)) {
            space = !out.empty();
        } else if (!scalar.valid || (!is_control(scalar.value) && !domain::render::steers_layout(scalar.value))) {
            if (space) {
                out += ' ';
                space = false;
            }
            if (scalar.valid) {
                out.append(text, at, scalar.length);
            } else {
                out += replacement;
            }
        }
        at += scalar.length;
    }
    return out;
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

// What the result said, quoted, in order of how much it tells: its error
// (unless it shows nothing once cleaned), the schema's complaint, then the
// tails of standard error and output.
std::string said_by(const RunResult& result)
{
    if (result.error) {
        if (std::string error = clean_quote(*result.error); !error.empty()) {
            return error;
        }
    }
    if (result.schema_error) {
        return clean_quote(fmt::format("the answer did not conform to the schema: {}", *result.schema_error));
    }
    if (auto excerpt = tail_excerpt(result.stderr_text, "(stderr) ")) {
        return clean_quote(*excerpt);
    }
    if (auto excerpt = tail_excerpt(result.stdout_text, "(stdout) ")) {
        return clean_quote(*excerpt);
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
    const std::string said = last != nullptr ? said_by(*last) : std::string();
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
    // Masked after the cleaning, which may join what an escape sequence or
    // a control character split, and before the cut, which must not leave
    // part of a key behind.
    const std::string masked = platform::text::mask_secrets(cleaned(text));
    if (platform::text::count_scalars(masked) <= quote_limit) {
        return masked;
    }
    std::string_view cut = platform::text::prefix_scalars(masked, quote_limit);
    // A cut through a mask would show part of it: cut before it instead.
    constexpr auto mask = platform::text::secret_mask;
    for (std::size_t back = 1; back < mask.size() && back <= cut.size(); ++back) {
        if (std::string_view(masked).substr(cut.size() - back).starts_with(mask)) {
            cut.remove_suffix(back);
            break;
        }
    }
    std::string quoted(cut);
    quoted += ellipsis;
    return quoted;
}

std::optional<std::string> quote_words(std::string_view text)
{
    std::string words = clean_quote(text);
    if (words.empty()) {
        return std::nullopt;
    }
    return words;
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
    const std::vector<std::string_view> all_lines = domain::events::split_lines(text);
    const std::size_t label_size = platform::text::count_scalars(label);
    const std::size_t budget = label_size < quote_limit ? quote_limit - label_size : 0;

    // Walk back from the last line that shows anything, keeping room for a
    // space before each line and for the ellipsis that marks the lines left
    // out. Lines are measured as they are shown, once cleaned, and one
    // that cleans to nothing is passed over as blank.
    std::vector<std::string> taken;
    std::size_t used = 0;
    bool dropped = false;
    for (auto line = all_lines.rbegin(); line != all_lines.rend(); ++line) {
        std::string shown = cleaned(*line);
        if (shown.empty()) {
            continue;
        }
        const std::size_t size = platform::text::count_scalars(shown);
        if (!taken.empty() && used + size + 1 + 1 > budget) {
            dropped = true;
            break;
        }
        used += size + (taken.empty() ? 0 : 1);
        taken.push_back(std::move(shown));
    }
    if (taken.empty()) {
        return std::nullopt;
    }
    std::string excerpt(label);
    if (dropped) {
        excerpt += ellipsis;
    }
    excerpt += fmt::to_string(fmt::join(taken.rbegin(), taken.rend(), " "));
    return excerpt;
}

std::optional<std::string> quote_tail(std::string_view text)
{
    // The excerpt holds only lines that show something, which the mask
    // never empties: a quote is never empty.
    auto tail = tail_excerpt(text, "");
    if (!tail) {
        return std::nullopt;
    }
    return clean_quote(*tail);
}

std::string with_last_words(std::string lead, std::string_view stderr_text)
{
    if (auto said = quote_tail(stderr_text)) {
        lead += ": " + *said;
    }
    return lead;
}

}  // namespace tavrin_core::io::run
