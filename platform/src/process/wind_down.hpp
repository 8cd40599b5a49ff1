#pragma once

#include <functional>

namespace platform::process {

// Installs handlers for SIGINT, SIGQUIT, SIGTERM and SIGHUP that end every
// program this process started, with whatever those left behind
// (end_all_jobs), and then end this process by the same signal, as it would
// have ended without a handler (set_wind_down lets something run first),
// only never with a core dump. As a container's first process, whom the
// kernel leaves a default action ignored, it exits with 128 + the signal. From the first such
// signal on, standard output and standard error go to /dev/null: whatever
// the process still writes there would come after its end had begun. A
// signal that is ignored when this is called (as `nohup` leaves SIGHUP, or a
// shell's `cmd &` SIGINT and SIGQUIT) stays ignored. Call once, early in
// `main`, before any thread starts.
void end_children_with_process() noexcept;

// Registers `action` to run once, given the signal's number, before such a
// signal ends the process, so the program can leave word of its end (a
// watcher otherwise waits for ever). The handler then hands the first
// signal to a thread of its own, which runs `action`, ends the programs and
// ends the process by the signal. The programs outlive the signal by the
// action's run, so that their deaths cannot overtake what `action` reports. A later signal cannot cut `action` short, or the word it is
// writing could be lost: the process still ends once `action` has
// returned, or by the later signal when `action` has not returned within a
// grace of 2 s, so that a second Ctrl-C also ends a wind-down that is
// stuck. `action` runs on a thread of its own, alongside the rest of the
// program, so what it touches must be safe to share. Replaces any action
// registered before.
void set_wind_down(std::function<void(int signal)> action);

// When such a signal has come, waits for its wind-down to end the process
// (finishing it here when it has not started yet) and does not return;
// otherwise returns at once. For a run about to report its outcome: once the
// wind-down has begun, that outcome may be only what the wind-down did to
// the run's children, and the run has nothing more to say.
void stop_if_winding_down();

// Takes the action out again; with none the handlers end the process at
// once. Waits for an action already running, and when a signal has come,
// finishes the wind-down itself: then it does not return.
void clear_wind_down();

// Keeps a wind-down action registered for its own lifetime.
class WindDown {
public:
    explicit WindDown(std::function<void(int signal)> action) { set_wind_down(std::move(action)); }
    ~WindDown() { clear_wind_down(); }
    WindDown(const WindDown&) = delete;
    WindDown& operator=(const WindDown&) = delete;
};

}  // namespace platform::process
