/*
 * Turns reports and failures into masked JSON and delivers text to standard output or to an output
 * file. For a file, `check_output` has to come first: the `CheckedOutput` it gives carries the
 * held working folder and the path to the final write. Errors return as values, and those built
 * here name the output path.
 */
#include "output/writers.hpp"

#include <unistd.h>

#include "dispatch/stdout.hpp"
#include "fs/output_file.hpp"
#include "fs/walk.hpp"
#include "json/masked_text.hpp"
#include "report/report_writer.hpp"
#include "text/secret_mask.hpp"

namespace quorvel::output {

std::string write_report(const report::Report& report)
{
    return platform::json::mask_secrets_in_json(report::to_json(report, report::Layout::pretty)) + "\n";
}

// The message is filled in for each failure, but the kind is set only when the error holds a
// `Run`; otherwise it stays empty.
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
    return platform::json::mask_secrets_in_json(report::to_json(failure_report(failure), report::Layout::pretty)) + "\n";
}

namespace {

// "{lead} `file`: {step}: {OS error}", the step left out when there is none,
// keeping the OS error's code.
cli::CliError output_error(std::string_view lead, const std::filesystem::path& output,
                           platform::fs::OutputFileFailure failure)
{
    // With the lead "cannot write the output", the path `out.json`, the step "the working folder"
    // and the OS message "Permission denied", this gives "cannot write the output `out.json`: the
    // working folder: Permission denied".
    std::string message = std::string(lead) + " `" + output.string() + "`: ";
    if (!failure.step.empty()) {
        message += failure.step + ": ";
    }
    message += failure.error.message;
    return cli::CliError::io(platform::OsError{failure.error.code, std::move(message)});
}

}  // namespace

// Only an `Io` error has a message to extend; any other error comes back unchanged and the note is
// dropped.
cli::CliError noted(cli::CliError error, std::string_view note)
{
    if (auto* io = std::get_if<cli::CliError::Io>(&error.value)) {
        io->error.message += note;
    }
    return error;
}

std::expected<CheckedOutput, cli::CliError> check_output(const std::filesystem::path& output,
                                                         const std::optional<std::filesystem::path>& config_file)
{
    auto from = platform::fs::hold_working_folder();
    if (!from) {
        return std::unexpected(output_error("cannot write the output", output,
                                            platform::fs::OutputFileFailure{"the working folder", from.error()}));
    }
    // The report would take the place of the configuration it came from.
    if (config_file && platform::fs::output_reaches(output, *config_file)) {
        // Code 0, because no system call failed here.
        return std::unexpected(cli::CliError::io(
            platform::OsError{0, "cannot write the output `" + output.string() + "`: it is the configuration file"}));
    }
    if (auto checked = platform::fs::check_output_file(*from, output); !checked) {
        // Read before the failure is moved into `output_error` below.
        const bool no_new_file =
            checked.error().kind == platform::fs::OutputFileFailure::Kind::folder_takes_no_new_file;
        cli::CliError error = output_error("cannot write the output", output, std::move(checked.error()));
        // The shell's `>` writes into the file itself, which needs no new
        // file beside it.
        return std::unexpected(no_new_file ? noted(std::move(error), "; an output in a folder you may add files to, "
                                                                     "or standard output with `>` in place of `-o`, "
                                                                     "mends it")
                                           : std::move(error));
    }
    return CheckedOutput{output, std::move(*from)};
}

std::expected<void, cli::CliError> write_final(const std::optional<CheckedOutput>& output, std::string_view text)
{
    if (!output) {
        return dispatch::write_stdout(text);
    }
    if (auto written = platform::fs::write_output_file(output->from, output->path, text); !written) {
        return std::unexpected(output_error("could not write the output", output->path, std::move(written.error())));
    }
    return {};
}

// Tries to deliver the report elsewhere when the output file cannot be written: first standard
// output, then standard error. The result remains an error even if one of these succeeds, with a
// note telling the user where the report went.
std::expected<void, cli::CliError> write_final_keeping(const std::optional<CheckedOutput>& output,
                                                       std::string_view report)
{
    auto written = write_final(output, report);
    // Without an output file the text was already meant for standard output, so there is no
    // fallback and the result is passed on as it is.
    if (written || !output) {
        return written;
    }
    // Never a second copy on standard output: when the output names it, part
    // of the report may already be there.
    const bool stdout_failed = platform::fs::is_open_as(output->path, STDOUT_FILENO);
    // When this write fails too, control falls through to standard error.
    if (!stdout_failed && dispatch::write_stream(stdout, report)) {
        return std::unexpected(noted(std::move(written.error()), "; the report went to standard output instead"));
    }
    if (dispatch::write_stream(stderr, report)) {
        return std::unexpected(noted(std::move(written.error()), "; the report is above, on standard error"));
    }
    // Both fallbacks failed, so the first error is returned without a note.
    return written;
}

std::expected<void, cli::CliError> emit_line(const std::optional<std::filesystem::path>& output,
                                             std::string_view line, std::string& buffer)
{
    // Marks where this line starts, so that only the new part is written: with "a\n" in the buffer
    // and the line "b", `start` is 2 and "b\n" goes out. The line stays in the buffer even if the
    // write fails.
    const std::size_t start = buffer.size();
    buffer += platform::text::mask_secrets(line);
    buffer += '\n';
    return dispatch::write_stream(output ? stderr : stdout, std::string_view(buffer).substr(start));
}

}  // namespace quorvel::output
