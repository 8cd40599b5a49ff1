#pragma once

// The keeper of one program, for the spawning code of this folder (see
// jobs.hpp for why every program has one).

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <sys/types.h>

#include "os/error.hpp"
#include "os/unique_fd.hpp"
#include "process/command.hpp"
#include "process/let_go.hpp"

namespace platform::process {

struct KeeperMemory;

// A program running under its keeper. The keeper is a child of this
// process that shares its memory, in a process group and under a name of
// its own; the program is the keeper's child, in a session and process
// group of its own, without a controlling terminal.
struct Kept {
    pid_t keeper = -1;
    pid_t program = -1;
    // Where orders go: a byte tells the keeper to end what it holds, and so
    // does the end of the pipe, once this process has gone.
    UniqueFd orders;
    // Where the keeper reports how its program ended; the pipe ends when the
    // keeper has exited.
    UniqueFd reports;
    // What the keeper runs on and reads, in this process's memory: let it go
    // only once the keeper has exited.
    std::shared_ptr<KeeperMemory> memory;
};

// Starts `command` under a keeper of its own, with `stdin_fd`, `stdout_fd`
// and `stderr_fd` (above 2; -1 for input means ours) as the program's
// standard streams, and records the keeper (record_job). The program starts
// as it would without the keeper: same arguments, environment, streams,
// working folder and signal dispositions, in a session and process group of
// its own: it has no controlling terminal, so opening /dev/tty fails with
// ENXIO instead of the terminal stopping it.
// Fails with the OS error of the failed step (a missing program gives
// ENOENT, one that may not be executed EACCES, a folder EISDIR, a working
// directory that cannot be entered its chdir error), and with ECANCELED once
// this process has begun ending on a signal; nothing is left running then.
std::expected<Kept, OsError> start_kept(const Command& command, int stdin_fd, int stdout_fd, int stderr_fd);

// How a kept program ended, as its keeper reported: the exit code, or
// 128 + the signal.
struct Ending {
    int code = 0;
    std::optional<int> signal{};
};

// What a keeper has reported so far.
struct KeeperNews {
    // How its program ended, once that came. A keeper that exited without
    // telling was killed, and its program with it (the program's
    // parent-death signal), or let the program itself go: that counts as
    // SIGKILL.
    std::optional<Ending> ending{};
    // What it let go of, in the order it did (`requester` left empty), at
    // most 64 processes.
    std::vector<LetGo> let_go{};
    // How many more processes it let go of, which it did not tell of one by
    // one; told as it exits.
    std::size_t let_go_untold = 0;
    // The keeper has exited: nothing more comes.
    bool gone = false;
};

// Adds what the keeper reported on `reports` (non-blocking) since the last
// call to `news`, without waiting.
void take_news(int reports, KeeperNews& news);

// Tells the keeper `keeper`, which takes its orders from `orders`, to end
// what it holds: the program's group, and everything it adopted. A keeper
// that was stopped (SIGSTOP, a debugger) is continued, so that it follows
// the order and a request's deadline holds. Call only while the keeper is
// unreaped, so that its id names no other process. Async-signal-safe;
// leaves errno as it was.
void order_end(pid_t keeper, int orders) noexcept;

}  // namespace platform::process
