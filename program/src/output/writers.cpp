#include "output/writers.hpp"

#include "dispatch/stdout.hpp"
#include "fs/atomic_write.hpp"
#include "report/report_writer.hpp"

namespace quorvel::output {

std::string write_report(const report::Report& report)
{
    return report::to_json(report, report::Layout::pretty) + "\n";
}

report::FailureReport failure_report(const engine::RunFailure& failure)
{
    std::optional<provider::ProviderErrorKind> kind;
    if (const auto* run = std::get_if<cli::CliError::Run>(&failure.error.value)) {
        kind = run->error.kind();
    }
    return report::FailureReport{
        .error = report::FailureDetail{failure.error.to_string(), kind},
        .telemetry = failure.telemetry,
        .processes = failure.processes,
        .judge_decisions = failure.judge_decisions,
    };
}

std::string write_failure_report(const engine::RunFailure& failure)
{
    return report::to_json(failure_report(failure), report::Layout::pretty) + "\n";
}

std::expected<void, cli::CliError> write_final(const std::optional<std::filesystem::path>& output,
                                               std::string_view text)
{
    if (!output) {
        return dispatch::write_stdout(text);
    }
    if (auto written = platform::fs::write_file_atomically(*output, text); !written) {
        return std::unexpected(cli::CliError::io(std::move(written.error())));
    }
    return {};
}

std::expected<void, cli::CliError> emit_line(const std::optional<std::filesystem::path>& output,
                                             std::string_view line, std::string& buffer)
{
    const std::size_t start = buffer.size();
    buffer += line;
    buffer += '\n';
    return dispatch::write_stream(output ? stderr : stdout, std::string_view(buffer).substr(start));
}

}  // namespace quorvel::output
