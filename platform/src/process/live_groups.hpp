#pragma once

#include <sys/types.h>

namespace platform::process {

// A process-wide record of the process groups of the children that are
// running or not yet reaped. Child adds each group when it starts and takes
// it out just before reaping, while the group id is still reserved by the
// unreaped leader, so a recorded id never names a stranger's group.
//
// The record is a fixed table of atomics: every function here may be called
// from any thread, and kill_live_groups from a signal handler.

// Records `pgid`. A full table leaves the group unrecorded: it then still
// ends with its Child, only not on a fatal signal.
void record_live_group(pid_t pgid) noexcept;

// Takes `pgid` out of the record; nothing happens when it is not there.
void forget_live_group(pid_t pgid) noexcept;

// Sends SIGKILL to every recorded group. Async-signal-safe.
void kill_live_groups() noexcept;

// Installs handlers for SIGINT, SIGTERM and SIGHUP that kill every recorded
// group and then end this process by the same signal, as it would have
// ended without a handler. A signal that is ignored when this is called
// (as `nohup` leaves SIGHUP) stays ignored. Call once, early in `main`.
void end_children_with_process() noexcept;

}  // namespace platform::process
