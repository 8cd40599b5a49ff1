/*
 * Turns one observation into one compact JSON object. `to_json` opens the output and lets the
 * variant pick the `write` overload for the step it holds, and that overload writes the type tag,
 * the turn and then the step's own members. The two tool-call steps go through the exported
 * functions, which take the tag from their caller, so another output can produce the same members
 * under a different tag. No state is kept between calls.
 */
#include "report/observation_writer.hpp"

#include "report/report_writer.hpp"
#include "report/usage_writer.hpp"

namespace quorvel::report {
namespace {

void write(ObjectWriter& object, const ObservationTurnOpened& opened)
{
    object.field_tag_str("type", "turn_opened");
    object.field_u64("turn", opened.turn);
    object.field_string("role", word(opened.role));
    object.field_string("instruction", opened.instruction);
    object.field_string("started_at", opened.started_at);
}

void write(ObjectWriter& object, const ObservationTool& tool)
{
    write_tool(object, "type", "tool", tool);
}

void write(ObjectWriter& object, const ObservationAction& action)
{
    object.field_tag_str("type", "action");
    object.field_u64("turn", action.turn);
    // The action writes its own members into this nested object, which has to be ended before the
    // outer object is ended.
    ObjectWriter event = object.field_object("event");
    action.event.write_members(event);
    event.end();
}

void write(ObjectWriter& object, const ObservationMessage& message)
{
    object.field_tag_str("type", "message");
    object.field_u64("turn", message.turn);
    object.field_string("role", word(message.role));
    object.field_string("text", message.text);
}

void write(ObjectWriter& object, const ObservationTurnClosed& closed)
{
    object.field_tag_str("type", "turn_closed");
    object.field_u64("turn", closed.turn);
    object.field_string("role", word(closed.role));
    // A null pointer means the usage is unknown; the member is then left off, so it cannot be
    // mistaken for a usage of zero.
    if (closed.usage != nullptr) {
        field_record(object, "usage", *closed.usage);
    }
    object.field_string("started_at", closed.started_at);
    object.field_string("finished_at", closed.finished_at);
    // Harness and model are tested separately, so either may appear without the other.
    if (closed.harness) {
        object.field_string("harness", *closed.harness);
    }
    if (closed.model) {
        object.field_string("model", *closed.model);
    }
}

void write(ObjectWriter& object, const ObservationTurnFailed& failed)
{
    object.field_tag_str("type", "turn_failed");
    object.field_u64("turn", failed.turn);
    object.field_string("started_at", failed.started_at);
    object.field_string("finished_at", failed.finished_at);
    object.field_string("error", failed.error);
    if (failed.harness) {
        object.field_string("harness", *failed.harness);
    }
    if (failed.model) {
        object.field_string("model", *failed.model);
    }
}

void write(ObjectWriter& object, const ObservationJudgeDecided& decided)
{
    object.field_tag_str("type", "judge_decided");
    object.field_u64("turn", decided.turn);
    object.field_string("judge", decided.judge);
    object.field_string("kind", decided.kind);
    // The written word differs from the enumerator in one case: `continue_` is written as
    // "continue".
    object.field_string("decision", word(decided.decision));
    object.field_string("reason", decided.reason);
    if (decided.run_id) {
        object.field_string("run_id", *decided.run_id);
    }
}

void write(ObjectWriter& object, const ObservationJudgeTool& call)
{
    write_judge_tool(object, "type", "judge_tool", call);
}

}  // namespace

void write_tool(ObjectWriter& object, std::string_view tag_key, std::string_view tag, const ObservationTool& tool)
{
    object.field_tag_str(tag_key, tag);
    object.field_u64("turn", tool.turn);
    field_record(object, "event", tool.event);
}

void write_judge_tool(ObjectWriter& object, std::string_view tag_key, std::string_view tag,
                      const ObservationJudgeTool& call)
{
    object.field_tag_str(tag_key, tag);
    object.field_u64("turn", call.turn);
    // The judge's name stands between turn and event, the one difference from the members of a
    // worker's tool call.
    object.field_string("judge", call.judge);
    field_record(object, "event", call.event);
}

std::string to_json(const Observation& observation)
{
    Output out(Layout::compact);
    ObjectWriter object(out);
    // The generic lambda is compiled for each alternative of the variant, so a new kind of step
    // without a matching `write` overload is a compile error. The step's references are read
    // during this call, and the returned string holds its own text.
    std::visit([&](const auto& step) { write(object, step); }, observation);
    // Ending the object completes the JSON, so it must come before the text is taken.
    object.end();
    return out.take();
}

}  // namespace quorvel::report
