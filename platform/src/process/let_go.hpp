#pragma once

// What a keeper could not end. A keeper ends everything its program left
// behind, but a process it may not signal (one that now runs as another
// user, as `sudo cmd &` leaves) cannot be ended, and one stuck in the kernel
// may outlive its SIGKILL. Waiting for either could hold a request open for
// ever, so the keeper lets them go: they pass to the next reaper, as they
// would have without this process, and this process is told of each.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <sys/types.h>

#include "os/error.hpp"

namespace platform::process {

// How long a process may stay after its SIGKILL before its keeper lets it
// go. A request whose program left such a process ends at most this much
// later than it would have without it, and no keeper outlives this process
// by more.
inline constexpr std::chrono::seconds let_go_grace{2};

// One process a keeper let go of; it keeps running.
struct LetGo {
    pid_t pid = -1;
    // Its effective user, when its /proc entry could be read.
    std::optional<uid_t> uid{};
    // Its name as the kernel keeps it (at most 15 bytes, as they are: text
    // from outside, to be sanitized before it is shown).
    std::string program{};
    // Whose request the program that left it served: its command's
    // `requester`, or the program's name in backquotes when that is empty.
    std::string requester{};
    // Why it could not be signalled; none when it was still there
    // `let_go_grace` after its SIGKILL.
    std::optional<OsError> error{};
};

// The processes one keeper let go of beyond the first 64, which it tells of
// one by one: it only counts them, so that a program that leaves thousands
// costs no more to end.
struct LetGoUntold {
    // How many there were, at least 1; they keep running.
    std::size_t count = 0;
    // As LetGo's.
    std::string requester{};
};

// Called once for each process let go, and then, for a keeper that let go
// of more than it told of, once with their count; from whichever thread
// drops the Child whose keeper let them go, possibly several at once; not
// during the ending on a fatal signal.
using LetGoHandler = void (*)(const LetGo& let_go);
using LetGoUntoldHandler = void (*)(const LetGoUntold& untold);

// Sets where let-go processes, and the count of those untold, are told; null
// (the default) drops them. Call early in `main`.
void set_let_go_handler(LetGoHandler handler, LetGoUntoldHandler untold_handler) noexcept;

// Hands `let_go` to the handler set, if any.
void tell_let_go(const LetGo& let_go);

// Hands `untold` to the handler set for counts, if any.
void tell_let_go_untold(const LetGoUntold& untold);

}  // namespace platform::process
