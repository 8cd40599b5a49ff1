#pragma once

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

}  // namespace tavrin_core::io::runner
