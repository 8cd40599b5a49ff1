#include <string>

#include "dispatch/dispatch.hpp"
#include "dispatch/prepare_run.hpp"
#include "engine/run.hpp"
#include "output/writers.hpp"
#include "tavrin/judge_defaults.hpp"
#include "watch/finished.hpp"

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

// The JSON run: the pretty report (or failure report) once the run ends.
// The text output, which lives line by line, is not built yet, so `--format
// text` writes the same report.
std::expected<int, CliError> run_to_report(config::RunPlan plan, const std::optional<std::filesystem::path>& output)
{
    auto outcome = engine::run(std::move(plan));
    if (!outcome) {
        if (auto written = output::write_final(output, output::write_failure_report(outcome.error())); !written) {
            return std::unexpected(std::move(written.error()));
        }
        return std::unexpected(std::move(outcome.error().error));
    }
    const int code = watch::exit_code_of(*outcome);
    if (auto written = output::write_final(output, output::write_report(outcome->report)); !written) {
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
