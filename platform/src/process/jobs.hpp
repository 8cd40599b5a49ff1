#pragma once

#include <expected>
#include <mutex>

#include <sys/types.h>

#include "os/error.hpp"

namespace platform::process {

// This process ends a process if and only if it descends from a program
// that it started. Each program (a Child) runs under a keeper of its own: a
// process of this one's, sharing its memory, that is the program's parent
// and the reaper of everything the program leaves behind, however it
// detaches (a new session, a double fork, an empty or unreadable
// environment). When the program ends, when it is told to, or when this
// process is gone, the keeper ends the program's group and everything it
// adopted, then exits; what it may not signal, or what outlives its
// SIGKILL, it lets go (let_go.hpp), so its end is bounded. So nothing that
// this process inherited, and nothing that lands on it as a container's
// first process, is ever looked at or signalled: this process adopts
// nothing and reads no other process's /proc entry.
//
// The record below lists the running keepers for the ending on a fatal
// signal. Its functions may be called from any thread, and end_all_jobs from
// a signal handler.

// Records the keeper `keeper`, which takes its orders from the descriptor
// `orders`. Call with a SignalHold taken, so that an ending never meets a
// keeper that is started but unrecorded. More keepers than ever run at once
// fit; should the record be full, the keeper still ends what it holds with
// its handle, or once this process is gone.
void record_job(pid_t keeper, int orders) noexcept;

// Takes `keeper` out of the record. Call with a SignalHold taken, before
// the orders descriptor is closed and the keeper reaped: an ending that has
// begun may still use both.
void forget_job(pid_t keeper) noexcept;

// Tells every recorded keeper to end what it holds, then waits until each
// has done so and exited, for at most a few seconds (a process stuck in the
// kernel must not keep this one alive for ever). For the ending on a fatal
// signal, after wait_for_signal_holds. Async-signal-safe.
void end_all_jobs() noexcept;

// Held while a child of this process (a keeper or a detached process) is
// started and recorded, and while one is taken out of the record and
// reaped, so that the reaping of orphans as PID 1 never takes one of ours.
std::mutex& children_lock();

// Records a process started detached, which its starter reaps itself.
void record_detached(pid_t pid) noexcept;

// Takes a detached process out of the record; call with children_lock held,
// as it is reaped.
void forget_detached(pid_t pid) noexcept;

// As the first process of a pid namespace (a container run without an
// init), this process is where the namespace's orphans land. From this call
// on, whatever lands here and ends is reaped, so no zombie piles up; what
// lands here is never signalled. For any other process nothing changes.
// Call once, early in `main`, before any thread starts: SIGCHLD is blocked
// in every thread and taken by a thread of its own. Fails with the OS error
// when that thread cannot start.
std::expected<void, OsError> reap_orphans_if_init();

}  // namespace platform::process
