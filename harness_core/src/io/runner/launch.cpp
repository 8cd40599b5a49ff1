/*
 * Runs one harness process from a launch spec to a finished ProcessRun. launch_harness builds the
 * command, spawns it in a job, feeds its input, waits for exit, deadline or cancellation, then
 * reaps it and moves the captured output into the run. Failures do not leave as exceptions or
 * error returns here but as a status with a message in the run. The remaining functions resolve
 * the program, convert times and word those messages.
 */
#include "io/runner/launch.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "domain/shim/cmd_shim.hpp"
#include "fs/read_file.hpp"
#include "fs/which.hpp"
#include "text/utf8.hpp"
#include "time/rfc3339.hpp"

namespace tavrin_core::io::runner {
namespace {

using domain::events::Status;
using process::Clock;
using process::WaitOutcome;

// Cuts off fractions: 1500 ms reads as "1", and anything under a second as "0".
std::string whole_seconds(std::chrono::nanoseconds timeout)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

bool holds_line_break(const std::string& arg)
{
    // Matters for batch launchers: cmd.exe ends a command at a line break, so the rest of such an
    // argument would be lost.
    return arg.find_first_of("\n\r") != std::string::npos;
}

// `.cmd` or `.bat` in any case. A name that is only a dot and letters (such
// as `.cmd`) has no extension.
bool is_batch_launcher(const std::filesystem::path& program)
{
    std::string extension = program.extension().string();
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) {
        // Lowers ASCII letters only, so the result does not depend on the locale.
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return extension == ".cmd" || extension == ".bat";
}

// What the launcher at `program` runs, or nothing when its text or its
// folder's name is not UTF-8 or it is not a launcher this reader knows.
std::optional<domain::shim::ShimCommand> read_launcher(const std::filesystem::path& program)
{
    const auto script = platform::read_text_file(program);
    const std::string dir = program.parent_path().string();
    // Giving nothing is no error: resolve_harness_binary then runs the launcher itself.
    if (!script || !platform::text::is_valid_utf8(dir)) {
        return std::nullopt;
    }
    return domain::shim::resolve_cmd_shim(*script, dir);
}

}  // namespace

domain::usage::Millis epoch_millis(std::chrono::system_clock::time_point at)
{
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    // A system clock set before 1970 gives a negative count, which becomes 0 instead of being
    // cast.
    return since < 0 ? 0 : static_cast<domain::usage::Millis>(since);
}

domain::usage::Millis millis_between(Clock::time_point from, Clock::time_point to)
{
    // Times in reverse order count as 0, so a negative difference is never cast to Millis.
    if (to <= from) {
        return 0;
    }
    return static_cast<domain::usage::Millis>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Nothing means that the wait has no deadline. A zero or negative timeout asks for that, and one
// too large for the clock gets the same result.
std::optional<Clock::time_point> deadline_after(Clock::time_point start, std::chrono::nanoseconds timeout)
{
    if (timeout <= std::chrono::nanoseconds::zero()) {
        return std::nullopt;
    }
    // Compares with the room left on the clock, because adding first could overflow before any
    // check. A timeout of nanoseconds::max() ends up here.
    if (timeout >= Clock::time_point::max() - start) {
        return std::nullopt;
    }
    return start + std::chrono::duration_cast<Clock::duration>(timeout);
}

std::string spawn_error_message(std::string_view named, std::string_view error)
{
    return fmt::format(
        "failed to spawn `{}`: {}. Suggestion: check the binary exists and is executable (try `tavrin detect`)",
        named, error);
}

std::string timeout_message(std::string_view named, std::chrono::nanoseconds timeout,
                            domain::config::Knob knob)
{
    // The advice names the place the timeout came from, so the user changes the value that took
    // effect.
    const std::string_view raise = knob == domain::config::Knob::setting
                                       ? "raise the `timeout` setting (tavrin.toml or TAVRIN_TIMEOUT)"
                                       : "raise --timeout";
    return fmt::format("`{}` exceeded the {}s timeout and was killed. Suggestion: {} or simplify the prompt", named,
                       whole_seconds(timeout), raise);
}

std::string cancelled_message(std::string_view named)
{
    return fmt::format(
        "`{}` was cancelled: tavrin terminated it and its descendants before it finished. Suggestion: re-run when the work should complete",
        named);
}

std::string wait_failed_message(std::string_view named)
{
    return fmt::format("`{}` could not be waited on", named);
}

std::string output_cut_message(std::string_view named, std::string_view error)
{
    return fmt::format("`{}` was killed: {}. Suggestion: simplify the prompt or split the task so the harness writes less",
                       named, error);
}

std::string resolve_program(const std::string& name)
{
    if (auto found = platform::fs::find_executable(name)) {
        return found->string();
    }
    // An unknown name is passed on unchanged, and the failure then shows when the process is
    // spawned.
    return name;
}

// `argv` must not be empty. The launcher is bypassed only when an argument has a line break and
// the program is a batch file. If `tool` resolves to a `tool.cmd` that runs `node cli.js`, an
// argument with a line break gives `node` with `cli.js` first and that argument after it.
std::pair<std::string, std::vector<std::string>> resolve_harness_binary(std::span<const std::string> argv)
{
    std::string program = resolve_program(argv.front());
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    if (std::ranges::any_of(args, holds_line_break) && is_batch_launcher(program)) {
        if (auto shim = read_launcher(program)) {
            // The launcher's own arguments go in front, since they include what its program needs
            // before the caller's arguments.
            shim->args.insert(shim->args.end(), std::make_move_iterator(args.begin()),
                              std::make_move_iterator(args.end()));
            return {resolve_program(shim->program), std::move(shim->args)};
        }
    }
    return {std::move(program), std::move(args)};
}

platform::process::Command build_command(const LaunchSpec& spec)
{
    auto [program, args] = resolve_harness_binary(spec.argv);
    platform::process::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    // Depends on whether bytes were given, not on how many: an empty string still gets a pipe,
    // while no value gives the null mode.
    command.stdin_mode = spec.stdin_bytes ? platform::process::StdinMode::piped : platform::process::StdinMode::null;
    if (spec.cwd) {
        command.cwd = *spec.cwd;
        // PWD is set along with the directory, because a child would otherwise inherit the
        // parent's PWD, which names another place. With cwd `sub` under `/work`, PWD becomes
        // `/work/sub`, while command.cwd stays `sub`. If the current directory cannot be read, PWD
        // keeps the relative path.
        std::filesystem::path pwd = *spec.cwd;
        if (pwd.is_relative()) {
            std::error_code error;
            const auto current = std::filesystem::current_path(error);
            if (!error) {
                pwd = current / pwd;
            }
        }
        command.env_set.emplace_back("PWD", pwd.string());
    }
    command.env_set.insert(command.env_set.end(), spec.env.begin(), spec.env.end());
    command.env_remove = spec.env_remove;
    return command;
}

// Uses two clocks: Clock for durations and the deadline, the system clock for the timestamps.
// `spec.argv` must not be empty. The order at the end matters, as take_captured may replace the
// status that the wait produced.
ProcessRun launch_harness(const LaunchSpec& spec, const LaunchContext& context)
{
    // Taken before the spawn, so the time spent on starting the process counts towards the timeout
    // and the duration.
    const auto start = Clock::now();
    const auto started_epoch_ms = epoch_millis(std::chrono::system_clock::now());
    const std::string& named = spec.argv.front();
    ProcessRun run;
    run.started_at = platform::time::format_rfc3339_millis(started_epoch_ms);

    platform::process::Command command = build_command(spec);
    command.requester = context.requester;
    auto job = process::spawn_in_job(command, context.spawn_observer);
    // No child exists on this path, so the run returns with no output, exit code or signal.
    if (!job) {
        run.status = Status::spawn_error;
        run.duration_ms = millis_between(start, Clock::now());
        run.finished_at = platform::time::format_rfc3339_millis(epoch_millis(std::chrono::system_clock::now()));
        run.error = spawn_error_message(named, job.error().message);
        return run;
    }
    if (spec.stdin_bytes) {
        job->child.write_stdin(*spec.stdin_bytes);
    }

    const WaitOutcome outcome = process::wait_child(*job, deadline_after(start, spec.timeout), context.cancel);
    switch (outcome.kind) {
        case WaitOutcome::Kind::exited:
            run.status = outcome.exit_code == 0 ? Status::ok : Status::nonzero;
            run.exit_code = outcome.exit_code;
            // The signal is kept beside the exit code, so a killed harness can be told from one
            // that chose a failing code.
            run.signal = outcome.signal;
            break;
        case WaitOutcome::Kind::deadline_passed:
            run.status = Status::timeout;
            run.error = timeout_message(named, spec.timeout, spec.timeout_knob);
            break;
        case WaitOutcome::Kind::cancelled:
            run.status = Status::cancelled;
            run.error = cancelled_message(named);
            break;
        case WaitOutcome::Kind::wait_failed:
            // Shares its status with a failed spawn; only the message tells the two apart.
            run.status = Status::spawn_error;
            run.error = wait_failed_message(named);
            break;
    }

    // The flag is true for every outcome but a normal exit. The duration is measured after this
    // call, so it includes the clean-up.
    process::Captured captured = process::kill_and_reap(std::move(*job), outcome.kind != WaitOutcome::Kind::exited);
    run.duration_ms = millis_between(start, Clock::now());
    take_captured(run, std::move(captured), named, start, started_epoch_ms);
    run.finished_at = platform::time::format_rfc3339_millis(epoch_millis(std::chrono::system_clock::now()));
    return run;
}

// Derives each line's timestamp from the start time plus its offset, not from a new clock reading,
// so stamps and offsets agree even if the system clock is changed during the run. A start at 1000
// ms and an offset of 250 give 1250.
std::vector<process::CapturedLine> timed_lines(const platform::process::StreamOutput& output, Clock::time_point start,
                                               domain::usage::Millis started_epoch_ms)
{
    std::vector<process::CapturedLine> timed;
    for (const platform::process::LineView& line : output.lines()) {
        const auto offset = millis_between(start, line.at);
        // The bytes are copied, so the timed lines do not depend on `output` afterwards.
        timed.push_back(process::CapturedLine{
            offset, platform::time::format_rfc3339_millis(domain::usage::saturating_add(started_epoch_ms, offset)),
            std::string(line.bytes)});
    }
    return timed;
}

void take_captured(ProcessRun& run, process::Captured captured, std::string_view named, Clock::time_point start,
                   domain::usage::Millis started_epoch_ms)
{
    // An output error overrules even a clean exit. Exit code and signal are cleared so that the
    // run does not show a success code beside an error; the output captured so far is still kept
    // below.
    if (captured.output_error) {
        run.status = Status::spawn_error;
        run.exit_code.reset();
        run.signal.reset();
        run.error = output_cut_message(named, captured.output_error->message);
    }
    // Must come before take_stdout_text, which receives `captured` as a whole and may take the
    // text these lines are read from.
    run.stdout_lines = timed_lines(captured.stdout_output, start, started_epoch_ms);
    run.stdout_text = process::take_stdout_text(captured);
    run.stderr_text = std::move(captured.stderr_text);
}

}  // namespace tavrin_core::io::runner
