#include <algorithm>
#include <string>

#include "dispatch/dispatch.hpp"
#include "dispatch/prepare_run.hpp"
#include "dispatch/stdout.hpp"
#include "engine/run.hpp"
#include "fs/atomic_write.hpp"
#include "report/report_writer.hpp"
#include "tavrin/judge_defaults.hpp"

namespace quorvel::dispatch {
namespace {

// Judge postures come from the harness runner's configuration, read the
// way the judge's own runs will read it. A posture that cannot be read lets
// the writable-judge check pass with a warning giving the reason.
config::PostureAccess posture_access()
{
    return config::PostureAccess{
        [](const std::optional<std::filesystem::path>& config_file,
           std::string_view directory) -> std::expected<config::PostureMode, std::string> {
            auto posture = tavrin::judge_config(config_file, std::string(directory));
            if (!posture) {
                return std::unexpected(posture.error().to_string());
            }
            return config::PostureMode{std::move(posture->mode), std::move(posture->source)};
        },
        [](const std::string& line) { tavrin::warn_to_stderr(line); }};
}

// 0 when the run completed and no boolean eval failed, else 1. Numeric
// evals never change the code.
int exit_code(const engine::RunOutcome& outcome)
{
    const bool eval_failed = std::any_of(outcome.evals.begin(), outcome.evals.end(), [](const auto& eval) {
        return eval.passed.has_value() && !*eval.passed;
    });
    return outcome.completed && !eval_failed ? 0 : 1;
}

report::FailureReport failure_report(const engine::RunFailure& failure)
{
    std::optional<provider::ProviderErrorKind> kind;
    if (const auto* run = std::get_if<CliError::Run>(&failure.error.value)) {
        kind = run->error.kind();
    }
    return report::FailureReport{
        .error = report::FailureDetail{failure.error.to_string(), kind},
        .telemetry = failure.telemetry,
        .processes = failure.processes,
        .judge_decisions = failure.judge_decisions,
    };
}

// Writes a whole report to the `--output` file, replacing it, or to
// standard output.
std::expected<void, CliError> write_final(const std::optional<std::filesystem::path>& output, std::string_view text)
{
    if (!output) {
        return write_stdout(text);
    }
    if (auto written = platform::fs::write_file_atomically(*output, text); !written) {
        return std::unexpected(CliError::io(std::move(written.error())));
    }
    return {};
}

// The JSON run: the pretty report (or failure report) once the run ends.
// The text output, which lives line by line, is not built yet, so `--format
// text` writes the same report.
std::expected<int, CliError> run_to_report(config::RunPlan plan, const std::optional<std::filesystem::path>& output)
{
    auto outcome = engine::run(std::move(plan));
    if (!outcome) {
        const std::string text = report::to_json(failure_report(outcome.error()), report::Layout::pretty) + "\n";
        if (auto written = write_final(output, text); !written) {
            return std::unexpected(std::move(written.error()));
        }
        return std::unexpected(std::move(outcome.error().error));
    }
    const int code = exit_code(*outcome);
    const std::string text = report::to_json(outcome->report, report::Layout::pretty) + "\n";
    if (auto written = write_final(output, text); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return code;
}

}  // namespace

std::expected<int, CliError> run(const cli::RunArgs& args)
{
    if (args.format == cli::Format::json && args.stream && args.output) {
        return std::unexpected(CliError::config("--stream writes the event stream to stdout; drop --output"));
    }
    auto plan = prepare_run(args, posture_access());
    if (!plan) {
        return std::unexpected(std::move(plan.error()));
    }
    if (args.format == cli::Format::json && args.stream) {
        return std::unexpected(CliError::config("--stream is not available in this build of quorvel yet"));
    }
    return run_to_report(std::move(*plan), args.output);
}

}  // namespace quorvel::dispatch
