#include <csignal>
#include <string>

#include "console/summary.hpp"
#include "dispatch/dispatch.hpp"
#include "dispatch/prepare_run.hpp"
#include "dispatch/stdout.hpp"
#include "engine/run.hpp"
#include "json/masked_text.hpp"
#include "observer/run_observers.hpp"
#include "os/signals.hpp"
#include "process/wind_down.hpp"
#include "output/stream_line.hpp"
#include "output/writers.hpp"
#include "report/report_writer.hpp"
#include "tavrin/judge_defaults.hpp"
#include "text/white_space.hpp"
#include "watch/finished.hpp"
#include "watch/journal_publisher.hpp"
#include "watch/watch_dir.hpp"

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
            auto posture = tavrin::judge_config(config_file, std::string(directory), tavrin::warn_to_stderr);
            if (!posture) {
                return std::unexpected(posture.error().to_string());
            }
            return config::PostureMode{std::move(posture->mode), std::move(posture->source)};
        },
        [](const std::string& line) { tavrin::warn_to_stderr(line); }};
}

// The `--output` file, checked, when there is one.
using OutputFile = std::optional<output::CheckedOutput>;

engine::RunOptions observed_by(engine::RunObserver observer)
{
    engine::RunOptions options;
    options.observer = std::move(observer);
    return options;
}

// `--format json`: the pretty report, or the pretty failure report, once
// the run ends, on standard output or in the `--output` file.
std::expected<int, CliError> run_json(config::RunPlan plan, watch::JournalPublisher& publisher,
                                      const OutputFile& output)
{
    auto outcome = engine::run(std::move(plan), observed_by(observer::publish_only(publisher)));
    // Once a signal has begun to wind the process down, the outcome is the
    // wind-down's doing (it ends the providers, and the run fails with their
    // deaths): nothing of it is reported, and the journal's failure record
    // naming the signal is the only account of the end.
    platform::process::stop_if_winding_down();
    if (!outcome) {
        publisher.publish_failure(output::failure_report(outcome.error()));
        if (auto written = output::write_final_keeping(output, output::write_failure_report(outcome.error()));
            !written) {
            return std::unexpected(std::move(written.error()));
        }
        return std::unexpected(std::move(outcome.error().error));
    }
    const int code = watch::exit_code_of(*outcome);
    publisher.publish_result(*outcome, code);
    if (auto written = output::write_final_keeping(output, output::write_report(outcome->report)); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return code;
}

// `--format text`: each observation's console text as it happens, then the
// closing summary or the failure text. With `--output` the lines go to
// standard error meanwhile and the whole text to the file at the end.
std::expected<int, CliError> run_text(config::RunPlan plan, watch::JournalPublisher& publisher,
                                      const OutputFile& output)
{
    observer::TextOutput text;
    if (output) {
        text.output = output->path;
    }
    auto outcome = engine::run(std::move(plan), observed_by(observer::publish_and_render(publisher, text)));
    platform::process::stop_if_winding_down();
    std::expected<int, CliError> pending;
    if (!outcome) {
        publisher.publish_failure(output::failure_report(outcome.error()));
        // The run's own error is what the user must see; a failure to show
        // its rule line adds nothing to it.
        (void)output::emit_line(text.output, console::failure_text(outcome.error().error.to_string()), text.buffer);
        pending = std::unexpected(std::move(outcome.error().error));
    } else {
        const int code = watch::exit_code_of(*outcome);
        const watch::Finished finished = publisher.publish_result(*outcome, code);
        const std::string summary(platform::text::trim_end_white_space(console::summary(finished)));
        if (auto emitted = output::emit_line(text.output, summary, text.buffer); !emitted) {
            pending = std::unexpected(std::move(emitted.error()));
        } else {
            pending = code;
        }
    }
    if (output) {
        if (auto written = output::write_final(output, text.buffer); !written) {
            // Nothing is lost: every line went to standard error as it came.
            return std::unexpected(
                output::noted(std::move(written.error()), "; the run's text is above, on standard error"));
        }
    }
    if (text.error) {
        return std::unexpected(std::move(*text.error));
    }
    return pending;
}

// The failure record of a streamed run stopped because its standard output
// failed: without it a watcher of the run would wait for an end that never
// comes.
report::FailureReport stopped_stream_failure(const engine::RunOutcome& outcome, const CliError& error)
{
    return report::FailureReport{
        .error = report::FailureDetail{error.to_string(), std::nullopt},
        .telemetry = outcome.report.telemetry,
        .processes = outcome.report.processes,
        .judge_decisions = outcome.report.judge_decisions,
    };
}

// The failure record of a run ended by a signal, published while the
// process winds down: without it a watcher of the run would wait for an end
// that never comes.
report::FailureReport interrupted_failure(int signal)
{
    return report::FailureReport{
        .error = report::FailureDetail{"the run was interrupted by " + platform::signal_name(signal), std::nullopt},
    };
}

}  // namespace

std::expected<int, CliError> run_streaming(config::RunPlan plan, watch::JournalPublisher& publisher)
{
    observer::ErrorSlot error;
    auto outcome = engine::run(std::move(plan), observed_by(observer::stream_observer(publisher, stdout, error)));
    platform::process::stop_if_winding_down();
    if (!outcome) {
        const report::FailureReport failure = output::failure_report(outcome.error());
        publisher.publish_failure(failure);
        // Standard output holds only stream lines; the failure report goes
        // to standard error, before the error line.
        (void)write_stream(stderr, platform::json::mask_secrets_in_json(report::to_json(failure)) + "\n");
        return std::unexpected(std::move(outcome.error().error));
    }
    if (error) {
        publisher.publish_failure(stopped_stream_failure(*outcome, *error));
        return std::unexpected(std::move(*error));
    }
    const int code = watch::exit_code_of(*outcome);
    publisher.publish_result(*outcome, code);
    if (auto written = output::write(stdout, output::StreamLine{output::ResultLine{outcome->report}}); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return code;
}

std::expected<int, CliError> run(const cli::RunArgs& args)
{
    if (args.format == cli::Format::json && args.stream && args.output) {
        return std::unexpected(CliError::config("--stream writes the event stream to stdout; drop --output"));
    }
    // The judge-side defaults may go to a folder made for this run: it goes
    // when the run ends, however that is.
    const tavrin::RunDefaultsRemoval remove_run_defaults;
    auto plan = prepare_run(args, posture_access());
    if (!plan) {
        return std::unexpected(std::move(plan.error()));
    }
    // Before the first, possibly paid, request: a run whose output cannot
    // be written, or would replace its own configuration, is not started.
    OutputFile output_file;
    if (args.output) {
        auto writable = output::check_output(*args.output, chosen_config_file(args));
        if (!writable) {
            return std::unexpected(std::move(writable.error()));
        }
        output_file = std::move(*writable);
    }
    const std::string session = plan->session;
    watch::JournalPublisher publisher = watch::JournalPublisher::announce(watch::watch_dir(), session);
    const platform::process::WindDown publish_interruption(
        [&publisher](int signal) {
            publisher.publish_failure(interrupted_failure(signal));
            // The process ends at once after this, without unwinding.
            tavrin::remove_run_defaults();
        });
    if (args.format == cli::Format::text) {
        return run_text(std::move(*plan), publisher, output_file);
    }
    if (args.stream) {
        return run_streaming(std::move(*plan), publisher);
    }
    return run_json(std::move(*plan), publisher, output_file);
}

}  // namespace quorvel::dispatch
