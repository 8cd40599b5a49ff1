#pragma once

#include <expected>
#include <optional>

#include <sys/types.h>

#include "os/error.hpp"
#include "process/command.hpp"

namespace platform::process {

// Starts `command` as a process meant to outlive this one (a server other
// processes share): in a session and process group of its own, so terminal
// signals meant for us do not reach it, with standard input, output and
// error on the null device and no parent-death signal. `stdin_mode` is not
// used. Returns its process id. Fails with the OS error of the failed step
// (a missing program gives ENOENT); nothing is left running then. It runs
// under no keeper: nothing ends it with this process.
//
// The process stays our child until it ends: reap it with reap_if_exited or
// terminate_and_reap, or it lingers as a zombie while we live.
std::expected<pid_t, OsError> spawn_detached(const Command& command);

// For a child of this process: reaps it when it has ended. True when it
// has ended (or is no child of ours), false while it runs.
bool reap_if_exited(pid_t pid);

// Kills process `pid` with SIGKILL, together with the process group it
// leads, if it leads one. Errors are ignored: the process may be gone.
// Only call this for a process whose identity was just checked.
void terminate(pid_t pid);

// For a child of this process: waits until it has ended and reaps it.
void reap(pid_t pid);

}  // namespace platform::process
