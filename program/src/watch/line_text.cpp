/*
 * Turns observations, finished runs and failures into short console text. Outside strings go
 * through one helper that sanitizes them and keeps a single line, so a long message cannot break
 * the layout. Observations are dispatched by their variant type, and a worker's reply travels
 * between calls in a slot the caller owns: a message fills it and the close of the worker's turn
 * empties it. Calls must therefore follow journal order and share the same slot.
 */
#include "watch/line_text.hpp"

#include <fmt/format.h>

#include "domain/render/sanitize.hpp"
#include "report/enumerations.hpp"
#include "text/white_space.hpp"

namespace quorvel::watch {
namespace {

using tavrin_core::domain::render::sanitize;

// The first non-blank line of `text`, sanitized and trimmed.
std::string first_line(std::string_view text)
{
    const std::string clean = sanitize(text);
    std::string_view rest = clean;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        // On the last line `end` is npos, and substr then takes the whole rest.
        const std::string_view line = platform::text::trim_white_space(rest.substr(0, end));
        if (!line.empty()) {
            // The view points into the local `clean`, so the result has to be a copy.
            return std::string(line);
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return {};
}

struct SeenText {
    std::optional<std::string>& pending_reply;

    std::optional<std::string> operator()(const report::SeenTurnOpened& seen) const
    {
        const bool worker = seen.role == report::Role::assistant;
        return fmt::format("turn {} · {}", seen.turn, worker ? "worker" : "judges");
    }
    std::optional<std::string> operator()(const report::SeenAction&) const { return std::nullopt; }
    std::optional<std::string> operator()(const report::SeenMessage& seen) const
    {
        if (seen.role == report::Role::assistant) {
            // A second message before the close replaces the first, so only the latest reply is
            // shown.
            pending_reply = seen.text;
            return std::nullopt;
        }
        return "feedback → worker: " + first_line(seen.text);
    }
    std::optional<std::string> operator()(const report::SeenTurnClosed& seen) const
    {
        if (seen.role != report::Role::assistant) {
            return std::nullopt;
        }
        std::string line = "  done";
        // The exchange empties the slot even when the reply turns out blank, so no later close can
        // show it again. A reply of "\n Fixed it \nmore" gives "  done · Fixed it".
        if (auto reply = std::exchange(pending_reply, std::nullopt); reply && !first_line(*reply).empty()) {
            line += " · " + first_line(*reply);
        }
        return line;
    }
    std::optional<std::string> operator()(const report::SeenJudgeDecided& seen) const
    {
        return fmt::format("{}  {}", first_line(seen.judge), report::word(seen.decision));
    }
    std::optional<std::string> operator()(const report::SeenJudgeTool&) const { return std::nullopt; }
    std::optional<std::string> operator()(const report::SeenOther&) const { return std::nullopt; }
};

}  // namespace

std::optional<std::string> seen_text(std::optional<std::string>& pending_reply, const report::Seen& seen)
{
    return std::visit(SeenText{pending_reply}, seen);
}

std::string summary_text(const Finished& finished)
{
    std::string text = fmt::format("done: {}\n", finished.completed ? "completed" : "incomplete");
    for (const auto& eval : finished.evals) {
        if (const auto* boolean = std::get_if<FinishedEval::Boolean>(&eval.result)) {
            text += fmt::format("Eval: [{}] {}\n", boolean->passed ? "PASS" : "FAIL", first_line(boolean->criterion));
        } else {
            const auto& numeric = std::get<FinishedEval::Numeric>(eval.result);
            text += fmt::format("Eval: [{}] {}\n", numeric.score, first_line(numeric.criterion));
        }
    }
    return text;
}

std::string failure_text(std::string_view message)
{
    return "failed: " + first_line(message);
}

}  // namespace quorvel::watch
