#pragma once

#include <expected>
#include <mutex>
#include <string_view>

#include <sys/types.h>

#include "os/error.hpp"

namespace platform::process {

// A child's process group does not hold a descendant that leaves it
// (`setsid`, as daemons and some harness helpers do), so killing the group
// misses it. Once this process adopts its orphans, such a descendant comes
// back to it as soon as its own parent ends, and it is ended from then on
// with the children: when the last running Child ends (so at the end of
// each request) and when a fatal signal ends the process. Processes started
// detached (spawn_detached) stay, with the processes of their sessions.
//
// Only what descends from a process started here is ever ended. A process
// handed over can no longer tell who started it, so every process started
// here carries a mark in its environment (lineage_variable) that its own
// descendants inherit, and the mark decides wherever the environment can
// be read. The children this process already had when it began (a `tee`
// that the shell which exec'd it logs through, a job the shell left in the
// background) and their descendants at that moment are remembered, and are
// never looked at, let alone touched; nor is anything in this process's own
// process group, where no Child's descendant is. What those start later
// lacks the mark and is left alone too. A descendant whose environment
// cannot be read (a set-group-ID daemon such as ssh-agent hides it from its
// own user) or is empty is taken for one of ours unless it began before
// the oldest process of ours that may still run: everything of ours is
// ended between requests, so such a process that began earlier, or between
// requests, was started by something this process inherited. A descendant
// that replaces its environment with another that lacks the mark before it
// escapes is left running: ending a stranger would be worse.

// The environment variable that holds the marks: the tokens of the
// processes above that started it, each adopting process adding its own,
// separated by `:`.
inline constexpr std::string_view lineage_variable = "QUORVEL_LINEAGE";

// Makes this process the reaper of its orphaned descendants
// (PR_SET_CHILD_SUBREAPER), picks this process's token, remembers what
// already descends from it, and turns on the ending described above. Call
// once, early in `main`, before any thread starts and before anything is
// started. Fails with the OS error when the kernel refuses.
std::expected<void, OsError> adopt_orphaned_descendants();

// Whether adopt_orphaned_descendants has succeeded. Async-signal-safe.
bool adopting_orphans() noexcept;

// The ending on a fatal signal: kills every recorded live group (see
// live_groups.hpp) and, when adopting, every child of this process that
// carries its token and no detached start accounts for, with the groups
// they lead, until none is left or a few seconds have passed. Reaps only
// children that are no Child's. Async-signal-safe.
void end_all_descendants() noexcept;

// What follows is for the spawning code of this folder.

// The value of lineage_variable for every process this one starts: the
// value this process was given, if any, then its own token. Empty unless
// adopting: nothing is ended then, and children inherit the variable as
// it is.
std::string_view lineage_value() noexcept;

// Held while a child is started and recorded, while a Child's process is
// reaped, and while escaped descendants are ended, so that the ending never
// mistakes a child that is being started for an escaped one.
std::mutex& children_lock();

// Call with children_lock held before a Child's process is started: when
// nothing of ours runs, marks that nothing of ours began before now.
void note_child_starting() noexcept;

// Counts a started Child; call with children_lock held.
void note_child_started() noexcept;

// Counts a reaped Child and, when it was the last one running and this
// process adopts its orphans, ends the escaped descendants, waiting first
// for what is left of group `pgid`. Call with children_lock held.
void note_child_reaped(pid_t pgid) noexcept;

// Records a process started detached, so that neither it nor a process of
// its session is ever ended with the children. A full record leaves it
// unrecorded. Async-signal-safe.
void record_detached(pid_t pid) noexcept;

// Takes a detached process out of the record once it has been reaped.
void forget_detached(pid_t pid) noexcept;

}  // namespace platform::process
