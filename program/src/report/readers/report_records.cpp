/*
 * Reads a run report by composing small record readers: the report's table names the readers for
 * its transcript, verdicts, judged turns and control addresses, and those name the readers for the
 * parts they hold. Each table is a local static, built on the first call and shared afterwards,
 * and is then run over the source passed in. A refusal from a nested reader comes back as the
 * error of the outermost call. The order of entries in a table is part of the format, because the
 * array form is read by position.
 */
#include "report/readers/report_records.hpp"

#include "json/read.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"
#include "report/readers/record_enumerations.hpp"
#include "report/readers/reply_value_readers.hpp"
#include "report/readers/telemetry_records.hpp"

namespace quorvel::report {

namespace json = platform::json;
using json::member;
using json::Presence;
using json::read_list;
using json::read_optional;

namespace {

constexpr Presence required = Presence::required;
// Left off an object, or off the end of the array form.
constexpr Presence defaulted = Presence::defaulted;

constexpr auto text = json::read_string;
constexpr auto opt_text = read_optional<json::read_string>;

}  // namespace

std::expected<Report, json::Error> read_report(json::Source& in)
{
    using R = Report;
    // The shortest array form is [1, [[]]]: schema version 1 and a transcript without messages,
    // with the members from `verdicts` on left at their defaults. A new member belongs at the end
    // and defaulted; placed earlier it would shift the positions after it, and made required it
    // would refuse reports already written.
    static const json::Record<R> record(
        "Report",
        {
            member<&R::schema_version, json::read_u32>("schema_version", required),
            member<&R::transcript, read_transcript>("transcript", required),
            member<&R::verdicts, read_list<read_named_verdict>>("verdicts", defaulted),
            member<&R::assessment, opt_text>("assessment", defaulted),
            member<&R::completion_reason, opt_text>("completion_reason", defaulted),
            member<&R::settled_reason, opt_text>("settled_reason", defaulted),
            member<&R::judge_decisions, read_list<read_judged_turn>>("judge_decisions", defaulted),
            member<&R::usage, read_optional<read_usage>>("usage", defaulted),
            member<&R::telemetry, read_optional<read_telemetry>>("telemetry", defaulted),
            member<&R::processes, read_list<read_spawned_process>>("processes", defaulted),
            member<&R::control, read_optional<read_control_address>>("control", defaulted),
            member<&R::control_unavailable, opt_text>("control_unavailable", defaulted),
            member<&R::supervisor_control, read_optional<read_control_address>>("supervisor_control", defaulted),
            member<&R::supervisor_control_unavailable, opt_text>("supervisor_control_unavailable", defaulted),
            member<&R::stopped_early, json::read_bool>("stopped_early", defaulted),
        });
    return record.read(in);
}

std::expected<Report, json::Error> report_from_value(json::Value value)
{
    // Runs the same reader as the text path, so both entry points share one member table and
    // accept the same shapes.
    return json::from_value(std::move(value), read_report);
}

std::expected<Transcript, json::Error> read_transcript(json::Source& in)
{
    using T = Transcript;
    // With a single member the array form has two levels: [[m1, m2]] is a transcript of two
    // messages, while the outer array alone stands for the transcript itself.
    static const json::Record<T> record("Transcript",
                                        {
                                            member<&T::messages, read_list<read_message>>("messages", required),
                                        });
    return record.read(in);
}

std::expected<Message, json::Error> read_message(json::Source& in)
{
    using M = Message;
    // `events` comes last so that an array may drop it: ["user", "hi"] is a whole message with no
    // events.
    static const json::Record<M> record("Message", {
                                                       member<&M::role, read_role>("role", required),
                                                       member<&M::content, text>("content", required),
                                                       member<&M::events, read_list<read_tool_event>>("events",
                                                                                                     defaulted),
                                                   });
    return record.read(in);
}

std::expected<NamedVerdict, json::Error> read_named_verdict(json::Source& in)
{
    using N = NamedVerdict;
    // `kind` goes through the enumeration's word list, so an unknown word is refused here. It is
    // read independently of the verdict, and this table does not compare it with the type of the
    // verdict's value.
    static const json::Record<N> record("NamedVerdict", {
                                                            member<&N::criterion, text>("criterion", required),
                                                            member<&N::kind, read_judge_kind>("kind", required),
                                                            member<&N::verdict, read_judge_verdict>("verdict",
                                                                                                    required),
                                                        });
    return record.read(in);
}

std::expected<JudgeVerdict, json::Error> read_judge_verdict(json::Source& in)
{
    using J = JudgeVerdict;
    // {"value": true} is enough: the reason is then empty and the usage none. In the array form a
    // usage can be given only after a reason, since positions cannot be skipped.
    static const json::Record<J> record("JudgeVerdict",
                                        {
                                            member<&J::value, read_judge_value>("value", required),
                                            member<&J::reason, text>("reason", defaulted),
                                            member<&J::usage, read_optional<read_usage>>("usage", defaulted),
                                        });
    return record.read(in);
}

std::expected<JudgedTurn, json::Error> read_judged_turn(json::Source& in)
{
    using J = JudgedTurn;
    // Required means present, not filled: {"turn": 3, "decisions": []} is a turn on which no
    // decision was recorded.
    static const json::Record<J> record(
        "JudgedTurn", {
                          // The machine's word-sized unsigned integer, named apart
                          // from the u64 counters in messages.
                          member<&J::turn, json::read_usize>("turn", required),
                          member<&J::decisions, read_list<read_judge_decision>>("decisions", required),
                      });
    return record.read(in);
}

std::expected<JudgeDecision, json::Error> read_judge_decision(json::Source& in)
{
    using J = JudgeDecision;
    // An event's `input` lies under seven containers here: the report, `judge_decisions`, the
    // turn, `decisions`, the decision, `events` and the event. The journal line around the report
    // makes eight, the number in `held_value_wrapping`; the way through the transcript needs only
    // six within the report. Another container on this path means raising that constant, or a
    // deeply nested input could be written and then refused on reading. `kind` is plain text here,
    // unlike the enumeration in a named verdict.
    static const json::Record<J> record(
        "JudgeDecision",
        {
            member<&J::judge, text>("judge", required),
            member<&J::kind, text>("kind", required),
            member<&J::decision, read_decision>("decision", required),
            member<&J::reason, text>("reason", required),
            member<&J::labels, json::read_string_map>("labels", defaulted),
            member<&J::run_id, opt_text>("run_id", defaulted),
            member<&J::posture, read_optional<read_judge_posture>>("posture", defaulted),
            member<&J::events, read_list<read_tool_event>>("events", defaulted),
        });
    return record.read(in);
}

std::expected<ControlAddress, json::Error> read_control_address(json::Source& in)
{
    using C = ControlAddress;
    // The three members are all text, so swapping two entries would still compile and would read
    // an array into the wrong members without a refusal.
    static const json::Record<C> record("ControlAddress", {
                                                              member<&C::session, text>("session", required),
                                                              member<&C::session_dir, text>("session_dir", required),
                                                              member<&C::cwd, text>("cwd", required),
                                                          });
    return record.read(in);
}

}  // namespace quorvel::report
