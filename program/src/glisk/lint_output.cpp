/*
 * Reads what a linter run left behind, and the labels it was started with, into plain values: a
 * version, a summary line, a failure text, a run id, a check of a label value and a map of labels.
 * The functions keep no state and do not depend on one another's results, so they can be called in
 * any order. Where a reader finds nothing usable, it returns an empty optional rather than an
 * error.
 */
#include "glisk/lint_output.hpp"

#include <charconv>

#include "judging/answers.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quorvel::glisk {
namespace {

// Long enough for any report's reason; keeps a runaway linter from filling
// the error with its whole output.
constexpr std::size_t detail_chars = 4096;
// `label_value_fault` spells this number out in its message, so both must change together.
constexpr std::size_t label_chars = 256;

constexpr std::string_view run_id_prefix = "See full results with `glisk history ";

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// `from_chars` stops at the first character that is not a digit and still succeeds, so the value
// counts only when `end` is the end of the text. An empty text and a value beyond 64 bits give
// none.
std::optional<std::uint64_t> number(std::string_view digits)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint64_t> whole_number(std::string_view piece)
{
    for (const char c : piece) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
    }
    // An empty piece passes the loop untouched and is turned away here, so "1..3" has no minor and
    // gives no version.
    return number(piece);
}

std::optional<std::uint64_t> leading_number(std::string_view piece)
{
    std::size_t digits = 0;
    while (digits < piece.size() && is_digit(piece[digits])) {
        ++digits;
    }
    return number(piece.substr(0, digits));
}

bool is_control(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text)
{
    text = platform::text::trim_white_space(text);
    while (text.starts_with('v')) {
        text.remove_prefix(1);
    }
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0; pieces.size() < 3;) {
        const std::size_t dot = text.find('.', start);
        pieces.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    if (pieces.size() < 3) {
        return std::nullopt;
    }
    const auto major = whole_number(pieces[0]);
    const auto minor = whole_number(pieces[1]);
    const auto patch = leading_number(pieces[2]);
    if (!major || !minor || !patch) {
        return std::nullopt;
    }
    return Version{*major, *minor, *patch};
}

std::optional<std::string> summary_line(std::string_view text)
{
    if (auto line = judging::last_non_blank_line(text)) {
        return std::string(*line);
    }
    return std::nullopt;
}

std::string failure_detail(std::string_view stderr_bytes, std::string_view stdout_bytes)
{
    // `part` below only views these strings, so they need names that outlive the loop.
    const std::string errors = platform::text::decode_utf8_lossy(stderr_bytes);
    const std::string output = platform::text::decode_utf8_lossy(stdout_bytes);
    std::string detail;
    for (const std::string_view part :
         {platform::text::trim_white_space(errors), platform::text::trim_white_space(output)}) {
        if (part.empty()) {
            continue;
        }
        if (!detail.empty()) {
            detail += '\n';
        }
        detail += part;
    }
    if (detail.empty()) {
        return "(no output)";
    }
    // Counting characters instead of bytes keeps the cut from splitting one. Exactly 4096 stay
    // whole; a longer text becomes 4096 plus the four of the mark, 4100 in all.
    if (platform::text::count_scalars(detail) > detail_chars) {
        detail = std::string(platform::text::prefix_scalars(detail, detail_chars)) + " [\u2026]";
    }
    return detail;
}

std::optional<std::string> run_id(std::string_view stderr_text)
{
    while (!stderr_text.empty()) {
        const std::size_t feed = stderr_text.find('\n');
        std::string_view line = stderr_text.substr(0, feed);
        stderr_text = feed == std::string_view::npos ? std::string_view{} : stderr_text.substr(feed + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (!line.starts_with(run_id_prefix)) {
            continue;
        }
        const std::string_view rest = line.substr(run_id_prefix.size());
        const std::size_t tick = rest.find('`');
        // An empty id or a missing closing backtick does not end the search; a later line can
        // still match.
        if (tick != std::string_view::npos && tick > 0) {
            return std::string(rest.substr(0, tick));
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> label_value_fault(std::string_view value)
{
    if (value.empty()) {
        return "is empty";
    }
    // Counts characters: 256 of two bytes each pass though they fill 512 bytes.
    if (platform::text::count_scalars(value) > label_chars) {
        return "is longer than 256 characters";
    }
    for (std::size_t at = 0; at < value.size();) {
        const platform::text::Scalar scalar = platform::text::next_scalar(value, at);
        if (is_control(scalar.value)) {
            return "contains a control character";
        }
        at += scalar.length;
    }
    return std::nullopt;
}

std::map<std::string, std::string> recorded_labels(std::span<const std::pair<std::string, std::string>> labels,
                                                   std::span<const std::string> args)
{
    std::map<std::string, std::string> recorded;
    for (const auto& [key, value] : labels) {
        recorded[key] = value;
    }
    const auto add = [&recorded](std::string_view label) {
        // The first "=" splits, so "a=b=c" records "b=c" under "a".
        const std::size_t equals = label.find('=');
        if (equals != std::string_view::npos) {
            recorded[std::string(label.substr(0, equals))] = std::string(label.substr(equals + 1));
        }
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--label") {
            if (i + 1 < args.size()) {
                // Stepping over the value keeps it from being read as an option itself. A
                // `--label` at the very end has no value and adds nothing.
                add(args[++i]);
            }
        } else if (args[i].starts_with("--label=")) {
            // 8 is the length of "--label=".
            add(std::string_view(args[i]).substr(8));
        }
    }
    return recorded;
}

}  // namespace quorvel::glisk
