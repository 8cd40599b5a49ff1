/*
 * Reads a failure record from a JSON source or from an already parsed value. The value form runs
 * the same reader, so both follow one set of member rules, and the detail reader supplies the
 * nested `error`.
 */
#include "report/readers/failure_report.hpp"

#include "json/read.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"
#include "report/readers/record_enumerations.hpp"
#include "report/readers/report_records.hpp"
#include "report/readers/telemetry_records.hpp"

namespace quorvel::report {

namespace json = platform::json;
using json::member;
using json::Presence;
using json::read_list;
using json::read_optional;

std::expected<FailureReport, json::Error> read_failure_report(json::Source& in)
{
    using F = FailureReport;
    // Telemetry is optional, so its absence stays visible as none. The two lists are plain, so a
    // list left off and an empty one read alike.
    static const json::Record<F> record(
        "FailureReport",
        {
            member<&F::schema_version, json::read_u32>("schema_version", Presence::required),
            member<&F::error, read_failure_detail>("error", Presence::required),
            member<&F::telemetry, read_optional<read_telemetry>>("telemetry", Presence::defaulted),
            member<&F::processes, read_list<read_spawned_process>>("processes", Presence::defaulted),
            member<&F::judge_decisions, read_list<read_judged_turn>>("judge_decisions", Presence::defaulted),
        });
    // Reads just this record and does not check that the source has ended; that is left to the
    // caller.
    return record.read(in);
}

std::expected<FailureReport, json::Error> failure_report_from_value(json::Value value)
{
    return json::from_value(std::move(value), read_failure_report);
}

std::expected<FailureDetail, json::Error> read_failure_detail(json::Source& in)
{
    using F = FailureDetail;
    static const json::Record<F> record(
        "FailureDetail",
        {
            member<&F::message, json::read_string>("message", Presence::required),
            member<&F::kind, read_optional<read_provider_error_kind>>("kind", Presence::defaulted),
        });
    return record.read(in);
}

}  // namespace quorvel::report
