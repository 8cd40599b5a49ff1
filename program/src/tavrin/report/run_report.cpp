/*
 * Turns JSON into a RunReport through one table that ties each key to a field, a reader for its
 * value and a presence rule. The nested readers named in that table bring in the session, batch,
 * fallback, control and result records, so a refusal inside one of them ends the whole read. A
 * value already in memory takes the same path, with read_run_report handed on as the reader.
 */
#include "tavrin/report/run_report.hpp"

#include "json/read.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"

namespace quorvel::tavrin::report {

namespace json = platform::json;
using json::member;
using json::Presence;
using json::read_optional;

std::expected<RunReport, json::Error> read_run_report(json::Source& in)
{
    using R = RunReport;
    // Names the reader of a nullable string once for the table below; it has to be constexpr to
    // serve as a template argument.
    constexpr auto text = read_optional<json::read_string>;
    // Built on the first call and shared by later ones. The array form goes by position, so the
    // order of entries is part of the format: moving `fork` ahead of `resume` would misread arrays
    // in the present order, while objects would read as before.
    static const json::Record<R> record(
        "RunReport",
        {
            member<&R::schema_version, json::read_string>("schema_version", Presence::required),
            member<&R::tavrin_version, json::read_string>("tavrin_version", Presence::required),
            member<&R::prompt, json::read_string>("prompt", Presence::required),
            member<&R::model, text>("model", Presence::optional),
            member<&R::models, read_optional<json::read_list<json::read_string>>>("models", Presence::optional),
            member<&R::resume, text>("resume", Presence::optional),
            member<&R::fork, json::read_bool>("fork", Presence::required),
            member<&R::session, read_optional<read_session_report>>("session", Presence::optional),
            member<&R::permission_mode, read_permission_mode>("permission_mode", Presence::required),
            member<&R::bypass_permissions, json::read_bool>("bypass_permissions", Presence::required),
            member<&R::dry_run, json::read_bool>("dry_run", Presence::required),
            member<&R::schema, read_optional<json::read_any>>("schema", Presence::optional),
            member<&R::schema_max_retries, read_optional<json::read_u32>>("schema_max_retries", Presence::optional),
            member<&R::batch, read_optional<read_batch_report>>("batch", Presence::optional),
            member<&R::fallback, read_optional<read_fallback_report>>("fallback", Presence::optional),
            member<&R::mock_rules, read_optional<json::read_any>>("mock_rules", Presence::optional),
            member<&R::spy_file, text>("spy_file", Presence::optional),
            member<&R::history_file, text>("history_file", Presence::optional),
            member<&R::config_files, json::read_list<json::read_string>>("config_files", Presence::required),
            member<&R::control, read_optional<read_control_report>>("control", Presence::optional),
            member<&R::results, json::read_list<read_run_result>>("results", Presence::required),
        });
    return record.read(in);
}

std::expected<RunReport, json::Error> run_report_from_value(json::Value value)
{
    return json::from_value(std::move(value), read_run_report);
}

}  // namespace quorvel::tavrin::report
