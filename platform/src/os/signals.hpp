#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <signal.h>

#include "os/error.hpp"

namespace platform {

// Ignores SIGPIPE for the whole process, so writing to a pipe whose reader
// has gone fails with EPIPE instead of ending the program. Safe to call more
// than once and from any thread.
void ignore_sigpipe();

// Ignores SIGXFSZ for the whole process, so writing past the file-size
// limit (`ulimit -f`) fails with EFBIG instead of ending the program. Safe
// to call more than once and from any thread. Children start with the
// default action again.
void ignore_sigxfsz();

// The console events a run reacts to, by their console numbers. The signals
// stand in for them: SIGINT is Ctrl-C, SIGQUIT Ctrl-Break, SIGHUP the closed
// console, SIGTERM the shutdown; nothing here raises a log-off.
enum class ConsoleEvent : std::uint32_t {
    ctrl_c = 0,
    ctrl_break = 1,
    close = 2,
    logoff = 5,
    shutdown = 6,
};

// The process's exit code when a second console event arrives.
inline constexpr int interrupt_exit_code = 130;

// Records console event `event` in the process-wide interrupt state. Events
// other than the five above are not handled: false, and nothing changes.
// The first handled event sets the interrupt flag and returns true, so the
// process goes on and its runs wind down; any later one ends the process at
// once with exit code 130, after a whole-file write under way has finished
// (wait_for_signal_holds) and after ending every program it started, with
// whatever those left behind (process::end_all_jobs). Async-signal-safe.
bool console_event(std::uint32_t event);

// Routes SIGINT, SIGQUIT, SIGHUP and SIGTERM to `console_event` for the rest
// of the process's life. Fails with the OS error when a handler cannot be
// set; the signals set before that keep the new handler.
std::expected<void, OsError> install_interrupt_handler();

// Whether a console event was handled; never clears once set.
bool interrupted();

// How many console events were handled so far.
std::uint64_t interrupt_count();

// Keeps the signals that end the process (SIGINT, SIGQUIT, SIGHUP, SIGTERM)
// from ending it halfway through a short stretch of work, such as a
// whole-file write between making its temporary and renaming it: while the
// hold lives, the calling thread does not take those signals, and the paths
// that end the process wait for it to be released (wait_for_signal_holds).
// A hold asked for once the ending has begun is not taken (`taken()` is
// false): the work must not start, the process is about to end. Holds nest
// and may live in several threads at once; keep each one short.
class SignalHold {
public:
    SignalHold() noexcept;
    ~SignalHold();
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

    bool taken() const noexcept { return taken_; }

private:
    sigset_t previous_;
    bool taken_ = false;
};

// The name of signal `signal` ("SIGKILL"), or "signal N" for a number the
// C library has no name for.
std::string signal_name(int signal);

// For the paths that end the process on a signal: from now on no hold is
// taken, and this waits until every hold already taken is released, for at
// most a few seconds (a write stuck on a dead disk must not keep the process
// alive for ever). Async-signal-safe.
void wait_for_signal_holds() noexcept;

}  // namespace platform
