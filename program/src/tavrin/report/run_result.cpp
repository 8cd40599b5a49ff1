/*
 * Reads one harness's result from JSON by a table of keys, fields, readers and presence rules.
 * Plain values use the general JSON readers, while status, telemetry, usage, events, failure kind
 * and work go to readers of their own, whose refusals end the read of the result too.
 * read_run_report uses read_run_result for the elements of its `results` list, and
 * run_result_from_value applies the same reader to a value already in memory.
 */
#include "tavrin/report/run_result.hpp"

#include "json/read.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"
#include "tavrin/report/action_event.hpp"
#include "tavrin/report/enumerations.hpp"
#include "tavrin/report/execution_telemetry.hpp"
#include "tavrin/report/usage.hpp"

namespace quorvel::tavrin::report {

namespace json = platform::json;
using json::member;
using json::Presence;
using json::read_optional;

std::expected<RunResult, json::Error> read_run_result(json::Source& in)
{
    using R = RunResult;
    constexpr auto text = read_optional<json::read_string>;
    // Initialised once, on the first call. Entries stand in the order of the array form, so a new
    // one shifts the position of those after it. `usage` has to be there although none of its own
    // members is required by name: an object with `"usage": {}` passes that member, and one
    // without the key is refused. The keys `stdout` and `stderr` fill fields with a `_text`
    // ending, because the C library defines both bare names as macros.
    static const json::Record<R> record(
        "RunResult",
        {
            member<&R::harness, json::read_string>("harness", Presence::required),
            member<&R::variant, text>("variant", Presence::optional),
            member<&R::harness_id, json::read_string>("harness_id", Presence::required),
            member<&R::bin, json::read_string>("bin", Presence::required),
            member<&R::available, json::read_bool>("available", Presence::required),
            member<&R::status, read_status>("status", Presence::required),
            member<&R::prompt, text>("prompt", Presence::optional),
            member<&R::model, text>("model", Presence::optional),
            member<&R::observed_model, text>("observed_model", Presence::optional),
            member<&R::exit_code, read_optional<json::read_i32>>("exit_code", Presence::optional),
            member<&R::duration_ms, read_optional<json::read_u128>>("duration_ms", Presence::optional),
            member<&R::telemetry, read_optional<read_execution_telemetry>>("telemetry", Presence::defaulted),
            member<&R::command, json::read_list<json::read_string>>("command", Presence::required),
            member<&R::output_format, read_output_format>("output_format", Presence::required),
            member<&R::text, text>("text", Presence::optional),
            member<&R::text_source, text>("text_source", Presence::optional),
            member<&R::usage, read_usage>("usage", Presence::required),
            member<&R::usage_source, text>("usage_source", Presence::optional),
            member<&R::session_id, text>("session_id", Presence::optional),
            member<&R::events, read_action_event_list>("events", Presence::optional),
            member<&R::events_source, text>("events_source", Presence::optional),
            member<&R::structured, read_optional<json::read_any>>("structured", Presence::optional),
            member<&R::schema_valid, read_optional<json::read_bool>>("schema_valid", Presence::optional),
            member<&R::schema_attempts, read_optional<json::read_u32>>("schema_attempts", Presence::optional),
            member<&R::schema_error, text>("schema_error", Presence::optional),
            member<&R::failure_kind, read_optional<read_failure_kind>>("failure_kind", Presence::optional),
            member<&R::work, read_optional<read_run_work>>("work", Presence::defaulted),
            member<&R::failure_kind_source, text>("failure_kind_source", Presence::optional),
            member<&R::stdout_text, json::read_string>("stdout", Presence::required),
            member<&R::stderr_text, json::read_string>("stderr", Presence::required),
            member<&R::error, text>("error", Presence::optional),
        });
    return record.read(in);
}

std::expected<RunResult, json::Error> run_result_from_value(json::Value value)
{
    // The value is moved on, since this function owns its copy and a result can carry long output
    // texts.
    return json::from_value(std::move(value), read_run_result);
}

}  // namespace quorvel::tavrin::report
