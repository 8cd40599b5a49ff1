#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "domain/usage/millis.hpp"
#include "io/process/captured_line.hpp"
#include "io/process/job_child.hpp"
#include "io/runner/launch_spec.hpp"
#include "io/runner/process_run.hpp"
#include "process/child.hpp"
#include "process/command.hpp"

namespace tavrin_core::io::runner {

// The program to start for `argv` and its arguments: the first element found
// on the search path (or kept as it is when it is not there), then the rest.
// An argument holding a line feed or carriage return cannot pass through a
// batch launcher, so for a `.cmd` or `.bat` program (any case) the program
// the launcher runs is started instead, found on the search path, with the
// launcher's leading arguments before the rest of `argv`. A launcher that
// cannot be read as UTF-8 or is not of a known kind changes nothing.
std::pair<std::string, std::vector<std::string>> resolve_harness_binary(std::span<const std::string> argv);

// `name` found on the search path, or `name` itself.
std::string resolve_program(const std::string& name);

// The command that starts `spec`'s program: standard input piped only when
// there are bytes to write, both outputs piped, the working directory with
// `PWD` naming it (absolute), then `spec`'s environment changes.
platform::process::Command build_command(const LaunchSpec& spec);

// Runs one harness invocation to its end: starts it in its own process
// group, writes its input, waits under the time-out and the run's
// cancellation, ends whatever is left of its group and collects what it
// wrote. A start, time-out, cancellation or wait failure is a status with a
// message, never an error.
ProcessRun launch_harness(const LaunchSpec& spec, const LaunchContext& context);

// Milliseconds since 1970 of `at` (0 before it), and between two instants
// (0 when `to` is not later).
domain::usage::Millis epoch_millis(std::chrono::system_clock::time_point at);
domain::usage::Millis millis_between(process::Clock::time_point from, process::Clock::time_point to);

// `start` plus `timeout`; none for a zero time-out or one past what the
// clock can hold.
std::optional<process::Clock::time_point> deadline_after(process::Clock::time_point start,
                                                         std::chrono::nanoseconds timeout);

// The messages of a launch that could not start, ran out of time, was
// cancelled or could not be waited on, naming the program as planned.
std::string spawn_error_message(std::string_view named, std::string_view error);
std::string timeout_message(std::string_view named, std::chrono::nanoseconds timeout,
                            domain::config::Knob knob);
std::string cancelled_message(std::string_view named);
std::string wait_failed_message(std::string_view named);
// The message of a launch killed because an output went past the limit
// (`error` says which, naming the limit).
std::string output_cut_message(std::string_view named, std::string_view error);

// The standard-output lines with their offsets from `start` (a line cut
// before it counts as 0) and their wall-clock stamps: the launch's start,
// `started_epoch_ms`, plus the offset. Tying the stamps to the start keeps
// them in order even when the system clock is set back during the run.
std::vector<process::CapturedLine> timed_lines(const platform::process::StreamOutput& output,
                                               process::Clock::time_point start,
                                               domain::usage::Millis started_epoch_ms);

// Puts what the launch captured into `run`: the timed standard-output lines,
// then the text of the same bytes (taken over, not copied) and standard
// error. An output cut short at the limit makes the run a `spawn-error` with
// output_cut_message and no exit code: what is left of that output is no
// harness's answer.
void take_captured(ProcessRun& run, process::Captured captured, std::string_view named,
                   process::Clock::time_point start, domain::usage::Millis started_epoch_ms);

}  // namespace tavrin_core::io::runner
