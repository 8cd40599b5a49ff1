#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

namespace platform::process {

// What tells one process apart from a later one given the same process id:
// the boot's id and the process's start time since boot, as one text
// ("{start ticks}@{boot id}"). Never empty. Nothing when no running process
// has that id, it cannot be read, or it has already ended (a zombie waiting
// to be reaped counts as ended).
std::optional<std::string> process_identity(pid_t pid);

// The identity of `pid`, a child of this process that nothing has reaped
// yet, as process_identity gives it while the child runs: also once it has
// ended, since its id cannot name another process before it is reaped. So a
// child that ends at once still gets the identity it had. Nothing when it
// cannot be read or `pid` is no such child.
std::optional<std::string> child_identity(pid_t pid);

// This process's id.
pid_t current_pid();

}  // namespace platform::process
