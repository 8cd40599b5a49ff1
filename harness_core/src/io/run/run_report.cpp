/*
 * Turns the results of a run and the parts gathered around them into one RunReport, moving the
 * values it was handed and copying what it only borrows, as the request, the prompts and the
 * schema stay with the caller.
 */
#include "io/run/run_report.hpp"

#include "io/run/run_context.hpp"
#include "io/run/run_request.hpp"

namespace tavrin_core::io::run {

// The version of the report's layout.
constexpr std::string_view report_schema_version = "0.11";

RunReport RunReport::assemble(std::vector<RunResult> results, ReportParts parts)
{
    RunReport report;
    report.schema_version = report_schema_version;
    report.tavrin_version = parts.version ? std::move(*parts.version) : std::string(core_version);
    report.prompt = parts.prompts.front();
    report.model = std::move(parts.model);
    report.models = std::move(parts.models);
    report.resume = parts.request.resume;
    // The resume id counts as present once the optional holds a value, even an empty text; a fork
    // asked for without one is reported as false.
    report.fork = parts.request.resume && parts.request.fork;
    report.session = std::move(parts.session);
    report.permission_mode = parts.permission_mode;
    report.bypass_permissions = parts.permission_mode == domain::config::PermissionMode::bypass;
    report.dry_run = parts.request.dry_run;
    // Both members are set together or both stay absent, so a limit of 2 handed in without a
    // schema does not appear in the report.
    if (parts.schema != nullptr) {
        report.schema = *parts.schema;
        report.schema_max_retries = parts.schema_max_retries;
    }
    report.batch = std::move(parts.batch);
    report.fallback = std::move(parts.fallback);
    if (parts.mock) {
        report.mock_rules = std::move(parts.mock->mock_rules);
        report.spy_file = std::move(parts.mock->spy_file);
    }
    report.history_file = std::move(parts.history_file);
    report.config_files = std::move(parts.config_files);
    report.control = std::move(parts.control);
    report.results = std::move(results);
    return report;
}

}  // namespace tavrin_core::io::run
