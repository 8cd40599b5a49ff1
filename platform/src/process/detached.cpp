#include "process/detached.hpp"

#include <cerrno>
#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

namespace platform::process {

bool reap_if_exited(pid_t pid)
{
    for (;;) {
        const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
        if (got == 0) {
            return false;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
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
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace platform::process
