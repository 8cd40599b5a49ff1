#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "io/process/spawn_observer.hpp"
#include "io/run/cancel_token.hpp"
#include "os/error.hpp"
#include "process/child.hpp"
#include "process/command.hpp"

namespace tavrin_core::io::process {

using Clock = platform::process::Clock;

// How often a waiting run looks at its cancel token and the interrupt flag.
inline constexpr std::chrono::milliseconds wait_poll_interval{50};

// One harness child in a process group of its own, under its keeper, with
// both outputs drained continuously. Whatever happens to it, nothing it
// started outlives it: dropping it ends the child's job.
struct JobChild {
    platform::process::Child child;
};

// How waiting for a child ended.
struct WaitOutcome {
    enum class Kind { exited, deadline_passed, cancelled, wait_failed };
    Kind kind = Kind::exited;
    std::int32_t exit_code = 0;  // for `exited`: the code, or 128 + the signal
    std::optional<int> signal{};  // for `exited`: the signal that ended it, if one did

    bool operator==(const WaitOutcome&) const = default;
};

// The next line of standard output, or why there is none.
struct LineWait {
    enum class Kind { line, timed_out, closed };
    Kind kind = Kind::closed;
    std::string bytes{};  // for `line`: the raw bytes, line feed included when it had one
    Clock::time_point at{};  // for `line`: when the reader cut it

    bool operator==(const LineWait&) const = default;
};

// What a reaped child wrote. Standard output is handed over as it was read
// (its raw bytes, and so its lines with the moment each was cut), for the
// caller to take its lines and then its text without holding two copies.
struct Captured {
    platform::process::StreamOutput stdout_output;
    // Standard error decoded as UTF-8 (each ill-formed sequence as U+FFFD).
    std::string stderr_text;
    // Why an output was cut short (Child::output_error): it went past the
    // output limit, and the child's group was killed for it.
    std::optional<platform::OsError> output_error;
};

// Starts `command` in a new process group, telling `observer` (when given)
// just before and just after. Fails with the OS error of the start; nothing
// is left running then.
std::expected<JobChild, platform::OsError> spawn_in_job(const platform::process::Command& command,
                                                        SpawnObserver* observer = nullptr);

// Waits for the child to exit, until `deadline` (none: no limit) or until
// the run is asked to stop, looking at the token and the interrupt flag
// every 50 ms. A token already cancelled returns at once.
WaitOutcome wait_child(JobChild& job, std::optional<Clock::time_point> deadline,
                       const run::CancelToken& cancel);

// The next standard-output line not handed out yet, waiting until
// `deadline`. Standard error keeps accumulating meanwhile.
LineWait next_stdout_line(JobChild& job, Clock::time_point deadline);

// Waits until both outputs have ended or `deadline` passes; true when both
// have ended.
bool drain_until(JobChild& job, Clock::time_point deadline);

// Ends the child and collects its output. With `kill` (it timed out, was
// cancelled or could not be waited on) its job is ended at once; otherwise
// the outputs get 100 ms to close (the child's job ends with it), after
// which the job is ended all the same. What is still in flight is then
// collected for up to 250 ms.
Captured kill_and_reap(JobChild job, bool kill);

// Standard output as text: decoded as UTF-8, each ill-formed sequence as
// U+FFFD. Takes the bytes over, so the output is empty afterwards.
std::string take_stdout_text(Captured& captured);

}  // namespace tavrin_core::io::process
