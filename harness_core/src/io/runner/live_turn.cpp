/*
 * Starts a child process and follows its standard output until that output ends, a line ends the
 * turn, the deadline passes or the run is cancelled. Pieces of output gather in `pending`;
 * complete lines are cut from it and go through the steering turn, if there is one, to
 * `on_stdout_line`, which fills the caller's LineContext. How the loop ended decides the rest:
 * only an ended output leads to waiting for an exit code, while each path after a successful start
 * goes through `kill_and_reap` and `take_captured`.
 */
#include "io/runner/live_turn.hpp"

#include <algorithm>

#include "io/run/steered_candidate.hpp"
#include "io/runner/launch.hpp"
#include "text/utf8.hpp"
#include "time/rfc3339.hpp"

namespace tavrin_core::io::runner {
namespace {

using domain::events::Status;
using process::Clock;
using process::LineWait;
using process::WaitOutcome;

std::string now_text()
{
    return platform::time::format_rfc3339_millis(epoch_millis(std::chrono::system_clock::now()));
}

// Hands one raw output line to the steering turn if there is one (as text,
// without its line end), then to the live-event path (as read). True when
// the turn is over.
bool handle_line(LineContext& lines, const ControlledTurnInput* turn, std::string_view bytes, LineTime time)
{
    if (turn == nullptr) {
        return on_stdout_line(lines, bytes, time);
    }
    std::string text = platform::text::decode_utf8_lossy(bytes);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    // The callback ignores the text it is given and passes the raw bytes on, line end included:
    // OutputReading counts the bytes it is fed and `finish` skips that many in the capture, so
    // trimmed text would make it resume at the wrong place.
    return run::offer_steered_line(turn->control, text,
                                   [&](std::string_view) { return on_stdout_line(lines, bytes, time); });
}

}  // namespace

ProcessRun run_controlled_turn(const LaunchSpec& spec, const LaunchContext& context, LineContext& lines)
{
    return run_controlled_turn(spec, nullptr, context, lines);
}

ProcessRun run_controlled_turn(const LaunchSpec& spec, const ControlledTurnInput* turn, const LaunchContext& context,
                               LineContext& lines)
{
    // Taken before the spawn, so the time-out and `duration_ms` include the time needed to start
    // the child.
    const auto start = Clock::now();
    const auto started_epoch_ms = epoch_millis(std::chrono::system_clock::now());
    const std::string& named = spec.argv.front();
    ProcessRun run;
    run.started_at = platform::time::format_rfc3339_millis(started_epoch_ms);

    platform::process::Command command = build_command(spec);
    command.requester = context.requester;
    if (turn != nullptr) {
        command.stdin_mode = platform::process::StdinMode::piped;
    }
    auto job = process::spawn_in_job(std::move(command), context.spawn_observer);
    if (!job) {
        run.status = Status::spawn_error;
        run.duration_ms = millis_between(start, Clock::now());
        run.finished_at = now_text();
        run.error = spawn_error_message(named, job.error().message);
        return run;
    }
    if (turn != nullptr) {
        if (auto input = job->child.take_stdin()) {
            run::open_steered_turn(turn->control, std::move(*input), turn->prompt);
        }
    } else if (spec.stdin_bytes) {
        job->child.write_stdin(*spec.stdin_bytes);
    }

    const auto deadline = deadline_after(start, spec.timeout);
    // Stays true on each way out except a child seen to exit by itself; a stopped, timed out or
    // cancelled turn can leave processes to end.
    bool kill = true;
    std::string pending;
    std::optional<Clock::time_point> exited_at;
    // When the piece that completed the lines now in `pending` was cut.
    LineTime pending_time;
    std::string pending_observed_at;

    // Takes every complete line from the front of `pending`; true when one
    // of them ended the turn. What it leaves stays for the next piece.
    auto take_lines = [&] {
        // Lines are views into `pending`, so the used part is erased once after the loop, not line
        // by line. With "a\nb\nc" held, two lines are handled and "c" stays.
        std::size_t taken = 0;
        bool over = false;
        for (auto end = pending.find('\n', taken); end != std::string::npos; end = pending.find('\n', taken)) {
            const std::string_view line = std::string_view(pending).substr(taken, end + 1 - taken);
            taken = end + 1;
            if (handle_line(lines, turn, line, pending_time)) {
                over = true;
                break;
            }
        }
        pending.erase(0, taken);
        return over;
    };

    bool output_ended = false;
    for (;;) {
        if (run::stop_requested(context.cancel)) {
            run.status = Status::cancelled;
            break;
        }
        const auto now = Clock::now();
        if (deadline && now >= *deadline) {
            run.status = Status::timeout;
            break;
        }
        auto slice_end = now + process::wait_poll_interval;
        if (deadline) {
            // The wait ends at the deadline if that comes before the slice does: with 20 ms left
            // it waits 20 ms, and the next round reports the time-out.
            slice_end = std::min(slice_end, *deadline);
        }
        LineWait next = process::next_stdout_line(*job, slice_end);
        if (next.kind == LineWait::Kind::closed) {
            output_ended = true;
            break;
        }
        if (next.kind == LineWait::Kind::line) {
            const auto offset = millis_between(start, next.at);
            pending_observed_at =
                platform::time::format_rfc3339_millis(domain::usage::saturating_add(started_epoch_ms, offset));
            pending_time = LineTime{offset, pending_observed_at};
            pending += next.bytes;
            if (take_lines()) {
                run.status = Status::ok;
                    break;
            }
            continue;
        }
        // The child exited but something it left behind still holds its
        // output open: give the pipe a short grace, then stop reading.
        if (!exited_at) {
            // Asked only after a slice that brought no line. An exit first noticed at 200 ms, with
            // silent 50 ms slices, is checked again at 250 and ends the reading at 300.
            if (auto exit = job->child.try_wait(); exit && *exit) {
                exited_at = Clock::now();
            }
        } else if (Clock::now() >= *exited_at + output_grace_after_exit) {
            output_ended = true;
            break;
        }
    }

    if (output_ended) {
        // The last line has no line feed, so `take_lines` left it. If it ends the turn, the child
        // is not waited for: no exit code is set and `kill` stays true.
        if (!pending.empty() && handle_line(lines, turn, std::exchange(pending, std::string()), pending_time)) {
            run.status = Status::ok;
        } else {
            const WaitOutcome outcome = process::wait_child(*job, deadline, context.cancel);
            switch (outcome.kind) {
                case WaitOutcome::Kind::exited:
                    run.status = outcome.exit_code == 0 ? Status::ok : Status::nonzero;
                    run.exit_code = outcome.exit_code;
                    run.signal = outcome.signal;
                    kill = false;
                    break;
                case WaitOutcome::Kind::deadline_passed: run.status = Status::timeout; break;
                case WaitOutcome::Kind::cancelled: run.status = Status::cancelled; break;
                case WaitOutcome::Kind::wait_failed: run.status = Status::spawn_error; break;
            }
        }
    }
    process::Captured captured = process::kill_and_reap(std::move(*job), kill);
    if (run.status == Status::timeout) {
        run.error = timeout_message(named, spec.timeout, spec.timeout_knob);
    } else if (run.status == Status::cancelled) {
        run.error = cancelled_message(named);
    }
    run.duration_ms = millis_between(start, Clock::now());
    // Comes after the status is settled, because an output cut at the limit must replace it with a
    // spawn error, whatever the loop decided.
    take_captured(run, std::move(captured), named, start, started_epoch_ms);
    run.finished_at = now_text();
    return run;
}

}  // namespace tavrin_core::io::runner
