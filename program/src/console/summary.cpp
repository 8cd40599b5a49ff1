/*
 * Builds the closing text of a run, finished or failed, from the report and the outcome. The main
 * function joins the pieces in a fixed order and ends each with a line feed, which the helpers
 * leave out. The status and eval helpers return raw text, so it is sanitized here at the point
 * where it is joined; another caller printing them to a terminal has to do the same.
 */
#include "console/summary.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "console/text_pieces.hpp"
#include "domain/render/sanitize.hpp"
#include "text/white_space.hpp"

namespace quorvel::console {
namespace {

using tavrin_core::domain::render::sanitize;

// The shortest decimal text that reads back as `score`, never in
// scientific notation: 7.5, 8, 0.001.
std::string score_text(double score)
{
    // A double in fixed notation at its shortest takes fewer than 330 characters, even for the
    // tiniest values with their long run of zeros, so the buffer holds every finite score.
    std::array<char, 512> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), score,
                                            std::chars_format::fixed);
    if (error != std::errc{}) {
        return fmt::format("{}", score);
    }
    // The conversion writes no terminating null, so the length comes from the end pointer.
    return std::string(buffer.data(), end);
}

// Counts the assistant messages in the transcript, so the number in the "done:" rule follows the
// messages and not a stored turn number. An empty transcript gives 0, worded as "0 turns".
std::size_t worker_turns(const report::Report& report)
{
    const auto& messages = report.transcript.messages;
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [](const auto& message) {
        return message.role == report::Role::assistant;
    }));
}

}  // namespace

std::string summary(const watch::Finished& finished)
{
    const std::size_t turns = worker_turns(finished.report);
    std::string text = rule(fmt::format("done: {} after {} turn{} ({})",
                                        finished.completed ? "completed" : "incomplete", turns, turns == 1 ? "" : "s",
                                        duration(finished.elapsed_ms)));
    text += '\n';
    // The settled reason is a model's text: sanitized like every other
    // outside text that reaches the terminal.
    text += "Status: " +
            sanitize(status_text(finished.completed, finished.report.settled_reason, finished.hit_max_turns,
                                 finished.max_turns)) +
            '\n';
    if (finished.done_when) {
        text += fmt::format("Completion: \"{}\" — {}\n", sanitize(finished.done_when->criterion),
                            finished.done_when->satisfied ? "satisfied" : "not satisfied");
    }
    text += "Usage: " + usage_text(finished.report.usage) + '\n';
    for (const auto& eval : finished.evals) {
        text += "Eval: " + sanitize(eval_line(eval)) + '\n';
    }
    if (finished.report.assessment) {
        // Later lines of the assessment are indented to line up after the label.
        text += prefixed("Assessment: ", platform::text::trim_white_space(sanitize(*finished.report.assessment)));
        text += '\n';
    }
    return text;
}

std::string failure_text(std::string_view message)
{
    // The message is reduced to its first line with text before it goes into the rule. A message
    // of "boom" followed by one more line of text reads "failed: boom (+1 line)".
    return rule("failed: " + line_summary(message));
}

std::string eval_line(const watch::FinishedEval& eval)
{
    // Shared by both kinds of result, so they differ in the mark alone.
    const auto line = [](std::string_view mark, std::string_view criterion, std::string_view reason) {
        std::string text = fmt::format("{} {}", mark, criterion);
        if (!reason.empty()) {
            text += fmt::format(" — {}", reason);
        }
        return text;
    };
    if (const auto* boolean = std::get_if<watch::FinishedEval::Boolean>(&eval.result)) {
        return line(boolean->passed ? "[PASS]" : "[FAIL]", boolean->criterion, boolean->reason);
    }
    // Reached when the result is not boolean; std::get throws if it is not numeric either.
    const auto& numeric = std::get<watch::FinishedEval::Numeric>(eval.result);
    return line("[" + score_text(numeric.score) + "]", numeric.criterion, numeric.reason);
}

std::string status_text(bool completed, const std::optional<std::string>& settled_reason, bool hit_max_turns,
                        std::uint32_t max_turns)
{
    // The order of these checks sets the priority: completion hides any reason, and a settled
    // reason hides the turn cap even when both are present.
    if (completed) {
        return "completed";
    }
    if (settled_reason) {
        return "incomplete — " + *settled_reason;
    }
    if (hit_max_turns) {
        return fmt::format("incomplete — hit the turn cap ({})", max_turns);
    }
    return "incomplete";
}

std::string usage_text(const std::optional<report::Usage>& usage)
{
    if (!usage) {
        return "none reported";
    }
    std::vector<std::string> parts;
    const auto counter = [&parts](std::string_view name, const std::optional<std::uint64_t>& value) {
        // Tests presence and not value, so a counter of zero is still shown, as "input=0".
        if (value) {
            parts.push_back(fmt::format("{}={}", name, *value));
        }
    };
    counter("input", usage->input_tokens);
    counter("output", usage->output_tokens);
    counter("cache_read", usage->cache_read_tokens);
    counter("cache_write", usage->cache_write_tokens);
    // A cost that is no number (a sum past the largest double) is written to
    // JSON as null and reads back as unknown: the live summary leaves it out
    // too, so that it reads as `quorvel watch` shows it.
    if (usage->cost_usd && std::isfinite(*usage->cost_usd)) {
        // Four decimals keep small costs visible: 0.01234 becomes "cost=$0.0123".
        parts.push_back(fmt::format("cost=${:.4f}", *usage->cost_usd));
    }
    // Usage that is present but holds nothing to show reads the same as absent usage. Returning
    // here also makes the access to the first part below valid.
    if (parts.empty()) {
        return "none reported";
    }
    std::string text = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) {
        text += ' ' + parts[i];
    }
    return text;
}

}  // namespace quorvel::console
