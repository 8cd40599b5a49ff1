#pragma once

#include <string_view>

#include "io/run/turn_control.hpp"
#include "io/runner/launch_spec.hpp"
#include "io/runner/live_lines.hpp"
#include "io/runner/process_run.hpp"

namespace tavrin_core::io::runner {

// How long the live runner keeps reading standard output once the child has
// exited: a descendant that holds the pipe open must not hold the run.
inline constexpr std::chrono::milliseconds output_grace_after_exit{100};

// Runs one harness invocation as `launch_harness` does, but hands every
// standard-output line to `on_stdout_line` while the harness runs (a last
// line without line feed too, before the child is waited for). A sink that
// asks to stop ends the turn at once with status ok and no exit code, the
// harness and its descendants ended. Cancellation, the console interrupt
// and the deadline are noticed within one 50 ms slice. Never fails.
ProcessRun run_controlled_turn(const LaunchSpec& spec, const LaunchContext& context, LineContext& lines);

// A live turn that its turn handle steers: the prompt of its opening frames
// and the handle, which outlives the run.
struct ControlledTurnInput {
    std::string_view prompt;
    run::TurnControl& control;
};

// As above; with `turn`, the child's standard input goes to the turn (the
// spec's stdin bytes are not written), the turn's opening frames are written
// first, and every output line reaches the turn before the live-event path.
// A dialogue turn that reaches its end is stopped here with status ok and no
// exit code, since such a harness does not exit by itself.
ProcessRun run_controlled_turn(const LaunchSpec& spec, const ControlledTurnInput* turn, const LaunchContext& context,
                               LineContext& lines);

}  // namespace tavrin_core::io::runner
