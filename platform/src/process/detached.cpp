#include "process/detached.hpp"

#include <cerrno>
#include <csignal>
#include <mutex>

#include <sys/wait.h>
#include <unistd.h>

#include "process/descendants.hpp"

namespace platform::process {

bool reap_if_exited(pid_t pid)
{
    // With the lock held the record and the process go together, so the
    // ending of escaped descendants never sees one without the other.
    const std::lock_guard hold(children_lock());
    for (;;) {
        const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
        if (got == 0) {
            return false;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        forget_detached(pid);
        return true;
    }
}

void terminate(pid_t pid)
{
    if (pid <= 0) {
        return;
    }
    if (::getpgid(pid) == pid) {
        ::kill(-pid, SIGKILL);
    }
    ::kill(pid, SIGKILL);
}

void reap(pid_t pid)
{
    const std::lock_guard hold(children_lock());
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    forget_detached(pid);
}

}  // namespace platform::process
