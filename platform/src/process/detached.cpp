#include "process/detached.hpp"

#include <cerrno>
#include <csignal>
#include <mutex>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/signals.hpp"
#include "process/jobs.hpp"
#include "process/launch.hpp"

namespace platform::process {

std::expected<pid_t, OsError> spawn_detached(const Command& command)
{
    if (command.program.empty()) {
        return std::unexpected(os_error(ENOENT));
    }
    auto null = open_null(O_RDWR);
    if (!null) {
        return std::unexpected(null.error());
    }
    const PreparedCommand prepared(command);
    ExecPlan plan = prepared.plan(null->get(), null->get(), null->get());
    plan.detached = true;
    const ExecStack stack;
    if (!stack.mapped()) {
        return std::unexpected(os_error(errno));
    }
    const std::lock_guard lock(children_lock());
    // A process that has begun ending on a signal starts nothing more.
    const SignalHold hold;
    if (!hold.taken()) {
        return std::unexpected(os_error(ECANCELED));
    }
    pid_t pid = -1;
    {
        const BlockedSignals blocked;
        pid = launch(plan, stack.top());
    }
    if (pid < 0) {
        return std::unexpected(os_error(-pid));
    }
    record_detached(pid);
    return pid;
}

bool reap_if_exited(pid_t pid)
{
    // With the lock held the record and the process go together, so the
    // reaping of orphans as PID 1 never sees one without the other.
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
