/*
 * Writes a run's report, or the failure report that replaces it, as JSON members of an object the
 * caller has opened and will close. Each `write_members` overload puts out its own plain fields
 * and passes nested records to `field_record` or `field_records`, which open an inner object and
 * call the overload for that type. The local helpers decide what is left out, and the order of the
 * calls is the order of the members in the text.
 */
#include "report/report_writer.hpp"

namespace quorvel::report {
namespace {

// Overload resolution prefers this non-template to the template below, which would treat the
// string as a record and look for a `write_members` that takes it.
void field_if(ObjectWriter& object, std::string_view key, const std::optional<std::string>& text)
{
    if (text) {
        object.field_string(key, *text);
    }
}

template <class R>
void field_if(ObjectWriter& object, std::string_view key, const std::optional<R>& record)
{
    if (record) {
        field_record(object, key, *record);
    }
}

template <class R>
void field_unless_empty(ObjectWriter& object, std::string_view key, const std::vector<R>& records)
{
    if (!records.empty()) {
        field_records(object, key, records);
    }
}

}  // namespace

// A default report comes out as
// `{"schema_version":14,"transcript":{"messages":[]},"control":null,"supervisor_control":null,"stopped_early":false}`
// in the compact layout.
void write_members(ObjectWriter& object, const Report& report)
{
    object.field_u32("schema_version", report.schema_version);
    field_record(object, "transcript", report.transcript);
    field_unless_empty(object, "verdicts", report.verdicts);
    field_if(object, "assessment", report.assessment);
    field_if(object, "completion_reason", report.completion_reason);
    field_if(object, "settled_reason", report.settled_reason);
    field_unless_empty(object, "judge_decisions", report.judge_decisions);
    field_if(object, "usage", report.usage);
    field_if(object, "telemetry", report.telemetry);
    field_unless_empty(object, "processes", report.processes);
    // The address and its `_unavailable` text are written independently of each other, so whoever
    // fills the report decides whether one or both appear.
    field_opt_record(object, "control", report.control);
    field_if(object, "control_unavailable", report.control_unavailable);
    field_opt_record(object, "supervisor_control", report.supervisor_control);
    field_if(object, "supervisor_control_unavailable", report.supervisor_control_unavailable);
    object.field_bool("stopped_early", report.stopped_early);
}

// The order differs from the report's: here `judge_decisions` comes last, after `processes`.
void write_members(ObjectWriter& object, const FailureReport& failure)
{
    object.field_u32("schema_version", failure.schema_version);
    field_record(object, "error", failure.error);
    field_if(object, "telemetry", failure.telemetry);
    field_unless_empty(object, "processes", failure.processes);
    field_unless_empty(object, "judge_decisions", failure.judge_decisions);
}

void write_members(ObjectWriter& object, const FailureDetail& detail)
{
    object.field_string("message", detail.message);
    // Tested by hand because the kind is an enumeration: `field_if` would take it for a record and
    // fail to compile.
    if (detail.kind) {
        object.field_string("kind", provider::provider_error_kind_name(*detail.kind));
    }
}

void write_members(ObjectWriter& object, const Transcript& transcript)
{
    field_records(object, "messages", transcript.messages);
}

void write_members(ObjectWriter& object, const Message& message)
{
    object.field_string("role", word(message.role));
    object.field_string("content", message.content);
    field_unless_empty(object, "events", message.events);
}

void write_members(ObjectWriter& object, const ToolEvent& event)
{
    object.field_string("kind", event.kind);
    field_if(object, "name", event.name);
    if (event.input) {
        object.field_value("input", *event.input);
    }
    field_if(object, "output", event.output);
    object.field_u64("index", event.index);
    field_if(object, "tool_call_id", event.tool_call_id);
}

// `kind` comes from the criterion while the form of the value comes from the `JudgeValue` inside
// the verdict. The two are not compared here, so they must already agree.
void write_members(ObjectWriter& object, const NamedVerdict& verdict)
{
    object.field_string("criterion", verdict.criterion);
    object.field_string("kind", word(verdict.kind));
    field_record(object, "verdict", verdict.verdict);
}

void write_members(ObjectWriter& object, const JudgeVerdict& verdict)
{
    field_judge_value(object, "value", verdict.value);
    object.field_string("reason", verdict.reason);
    field_if(object, "usage", verdict.usage);
}

void write_members(ObjectWriter& object, const JudgedTurn& turn)
{
    object.field_u64("turn", turn.turn);
    field_records(object, "decisions", turn.decisions);
}

void write_members(ObjectWriter& object, const JudgeDecision& decision)
{
    object.field_string("judge", decision.judge);
    object.field_string("kind", decision.kind);
    object.field_string("decision", word(decision.decision));
    object.field_string("reason", decision.reason);
    // `field_unless_empty` accepts only vectors, so the map of labels needs its own test.
    if (!decision.labels.empty()) {
        object.field_labels("labels", decision.labels);
    }
    field_if(object, "run_id", decision.run_id);
    field_if(object, "posture", decision.posture);
    field_unless_empty(object, "events", decision.events);
}

void write_members(ObjectWriter& object, const ControlAddress& address)
{
    object.field_string("session", address.session);
    object.field_string("session_dir", address.session_dir);
    object.field_string("cwd", address.cwd);
}

void field_judge_value(ObjectWriter& object, std::string_view key, const JudgeValue& value)
{
    if (value.is_boolean()) {
        object.field_bool(key, value.as_boolean());
    } else {
        object.field_f64(key, value.as_number());
    }
}

}  // namespace quorvel::report
