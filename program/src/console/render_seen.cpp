/*
 * Turns each observation of a run into console text, or into nothing when the console shows
 * nothing for it. A visitor built for each call picks the overload for the observation's type, and
 * the text helpers do the layout. The state kept between calls is the caller's pending reply: a
 * worker message stores it, the worker's closing turn prints and empties it, and a failed turn
 * drops it. Observations of one run therefore have to arrive in order and with the same pending
 * reply.
 */
#include "console/render_seen.hpp"

#include <fmt/format.h>

#include "console/text_pieces.hpp"
#include "domain/render/render_event.hpp"
#include "domain/render/sanitize.hpp"
#include "report/enumerations.hpp"
#include "text/white_space.hpp"
#include "watch/utc_timestamp.hpp"

namespace quorvel::console {
namespace {

using tavrin_core::domain::render::render_event;
using tavrin_core::domain::render::sanitize;

// "{word} in {}" when both instants read and the span is not negative,
// else the word alone.
std::string span_part(std::string_view word, const std::string& started_at, const std::string& finished_at)
{
    const auto started = watch::parse_utc_timestamp(started_at);
    const auto finished = watch::parse_utc_timestamp(finished_at);
    std::int64_t span = 0;
    // The two null checks come first because the subtraction dereferences both values. The builtin
    // reports a difference that does not fit in 64 bits instead of overflowing, and the check for
    // a negative span makes the cast below lossless. Instants 4500 ms apart give "done in 4s".
    if (!started || !finished || __builtin_sub_overflow(*finished, *started, &span) || span < 0) {
        return std::string(word);
    }
    return std::string(word) + " in " + duration(static_cast<std::uint64_t>(span));
}

// " · {harness}", with " ({model})" after it when known; empty without a
// harness.
std::string harness_part(const std::optional<std::string>& harness, const std::optional<std::string>& model)
{
    if (!harness) {
        return {};
    }
    std::string part = " · " + sanitize(*harness);
    if (model) {
        part += " (" + sanitize(*model) + ")";
    }
    return part;
}

// A judge's tool event shown as a harness action without timings.
tavrin_core::domain::events::ActionEvent as_action(const report::ToolEvent& event)
{
    return tavrin_core::domain::events::ActionEvent{
        .kind = event.kind,
        .name = event.name,
        .input = event.input,
        .output = event.output,
        .index = event.index,
        .tool_call_id = event.tool_call_id,
    };
}

// Holds a reference, so the const overloads can still change the caller's reply.
struct Renderer {
    PendingReply& pending_reply;

    std::optional<std::string> operator()(const report::SeenTurnOpened& opened) const
    {
        // Any role but the assistant's gets the judges' heading.
        if (opened.role != report::Role::assistant) {
            return rule(fmt::format("turn {} · judges", opened.turn));
        }
        if (opened.turn != 1) {
            return rule(fmt::format("turn {} · worker ← feedback", opened.turn));
        }
        // The first turn also shows its instruction, cut to one line; later worker turns return
        // above with the feedback heading. The rule has no final line feed, so the text supplies
        // its own.
        return rule("turn 1 · worker") + "\ntask: " + line_summary(opened.instruction);
    }

    std::optional<std::string> operator()(const report::SeenAction& action) const
    {
        return render_event(action.event);
    }

    std::optional<std::string> operator()(const report::SeenMessage& message) const
    {
        // A second message before the turn closes overwrites the first, so the closing line shows
        // the last one.
        if (message.role == report::Role::assistant) {
            pending_reply = message.text;
            return std::nullopt;
        }
        return prefixed("feedback → worker: ", platform::text::trim_white_space(sanitize(message.text)));
    }

    std::optional<std::string> operator()(const report::SeenTurnClosed& closed) const
    {
        // A judges' turn closing prints nothing and leaves the pending reply as it is.
        if (closed.role != report::Role::assistant) {
            return std::nullopt;
        }
        std::string line = "  " + span_part("done", closed.started_at, closed.finished_at)
                           + harness_part(closed.harness, closed.model);
        // The reply is emptied even when it is blank and not shown, so it cannot appear on a later
        // turn's line.
        const PendingReply reply = std::exchange(pending_reply, std::nullopt);
        if (reply && !platform::text::is_blank(*reply)) {
            line += " · " + line_summary(*reply);
        }
        return line;
    }

    // The failure goes whole on the lines under the turn: it is the one
    // place the harness's own words reach the console.
    std::optional<std::string> operator()(const report::SeenTurnFailed& failed) const
    {
        // Without this, a reply from the failed turn would show up on the next worker turn that
        // closes.
        pending_reply.reset();
        std::string text = "  " + span_part("failed", failed.started_at, failed.finished_at)
                           + harness_part(failed.harness, failed.model);
        // Kept in a named string because the trimmed view below must not outlive the text it looks
        // at.
        const std::string error = sanitize(failed.error);
        const std::string_view said = platform::text::trim_white_space(error);
        if (!said.empty()) {
            text += "\n" + prefixed("  ", said);
        }
        return text;
    }

    std::optional<std::string> operator()(const report::SeenJudgeDecided& decided) const
    {
        std::string text = sanitize(decided.judge) + "  " + std::string(report::word(decided.decision));
        if (!platform::text::is_blank(decided.reason)) {
            text += "  " + line_summary(decided.reason);
        }
        // The history line is added when the decision has a run id, indented under the judge's
        // line.
        if (decided.run_id) {
            text += fmt::format("\n  {} history {}", sanitize(decided.kind), sanitize(*decided.run_id));
        }
        return text;
    }

    std::optional<std::string> operator()(const report::SeenJudgeTool& call) const
    {
        const auto rendered = render_event(as_action(call.event));
        // A tool event that renders to nothing as an action gets no line with the judge's name
        // either.
        if (!rendered) {
            return std::nullopt;
        }
        return prefixed(sanitize(call.judge) + ": ", *rendered);
    }

    std::optional<std::string> operator()(const report::SeenOther&) const { return std::nullopt; }
};

}  // namespace

std::optional<std::string> render_seen(PendingReply& pending_reply, const report::Seen& seen)
{
    return std::visit(Renderer{pending_reply}, seen);
}

}  // namespace quorvel::console
