#include "process/keeper.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/signals.hpp"
#include "process/jobs.hpp"
#include "process/launch.hpp"

namespace platform::process {
namespace {

// What a keeper tells its starter, one fixed-size record a write: pipes
// keep writes this small whole.
struct Report {
    enum Kind : std::int32_t { started = 1, failed = 2, ended = 3 };
    std::int32_t kind = 0;
    std::int32_t value = 0;   // started: the program's pid; failed: the error; ended: si_code
    std::int32_t status = 0;  // ended: si_status
};

// What the keeper runs on: a copy of this process's memory, made when it
// starts.
struct KeeperPlan {
    ExecPlan exec;
    void* program_stack_top = nullptr;
    int orders = -1;   // read end
    int reports = -1;  // write end
};

// While the keeper ends what it holds, how often it looks again for what
// came to it: an orphan handed over when a process between it and the
// keeper ends brings no signal.
constexpr int look_again_ms = 10;

QUORVEL_PRE_EXEC void send(int reports, Report::Kind kind, std::int32_t value, std::int32_t status = 0) noexcept
{
    const Report report{kind, value, status};
    // Gone when this process is: the keeper goes on ending what it holds.
    while (::write(reports, &report, sizeof report) < 0 && errno == EINTR) {
    }
}

// Closes every descriptor but the `count` in `keep` (which it sorts).
QUORVEL_PRE_EXEC void close_all_but(int* keep, int count) noexcept
{
    for (int i = 1; i < count; ++i) {
        for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
            const int moved = keep[j];
            keep[j] = keep[j - 1];
            keep[j - 1] = moved;
        }
    }
    unsigned first = 0;
    for (int i = 0; i < count; ++i) {
        if (keep[i] < 0) {
            continue;
        }
        const auto fd = static_cast<unsigned>(keep[i]);
        if (fd > first) {
            ::close_range(first, fd - 1, 0);
        }
        first = fd + 1;
    }
    ::close_range(first, ~0U, 0);
}

QUORVEL_PRE_EXEC void reap(pid_t pid) noexcept
{
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Kills every child of the keeper: what was the program, and what it left
// behind and was handed over. False when they cannot be listed (no /proc).
QUORVEL_PRE_EXEC bool kill_children() noexcept
{
    const int list = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (list < 0) {
        return false;
    }
    char text[4096];
    long pid = 0;
    bool in_number = false;
    for (;;) {
        const ssize_t got = ::read(list, text, sizeof text);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        // A number may run on into the next read.
        for (ssize_t i = 0; i < got; ++i) {
            if (text[i] >= '0' && text[i] <= '9') {
                pid = pid * 10 + (text[i] - '0');
                in_number = true;
            } else if (in_number) {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
                pid = 0;
                in_number = false;
            }
        }
    }
    if (in_number) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    ::close(list);
    return true;
}

// The keeper: starts the program, reports its pid, and holds it until it
// ends or the keeper is told to end it; then it ends whatever the program
// left behind and exits once it has no child left. Every signal stays
// blocked, SIGCHLD aside, which it reads: a terminal's Ctrl-C, or a
// SIGTERM for the whole process group this process is in, is for this
// process to act on, and its wind-down tells the keeper when. Its orders
// come on a pipe, whose end also tells it that this process has gone,
// however it ended and whichever thread started the keeper.
[[noreturn]] QUORVEL_PRE_EXEC int keep(void* argument)
{
    KeeperPlan& plan = *static_cast<KeeperPlan*>(argument);
    int needed[] = {plan.exec.stdin_fd, plan.exec.stdout_fd, plan.exec.stderr_fd, plan.orders, plan.reports,
                    plan.exec.stdin_fd < 0 ? STDIN_FILENO : -1};
    close_all_but(needed, sizeof needed / sizeof needed[0]);

    // An ignored SIGCHLD would have the kernel reap the program unseen; the
    // program still gets it ignored, as it would have from its starter.
    struct sigaction child_action {};
    ::sigaction(SIGCHLD, nullptr, &child_action);
    plan.exec.sigchld_ignored = child_action.sa_handler == SIG_IGN;
    child_action = {};
    child_action.sa_handler = SIG_DFL;
    sigemptyset(&child_action.sa_mask);
    ::sigaction(SIGCHLD, &child_action, nullptr);

    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    const int signals = ::signalfd(-1, &child_ended, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        send(plan.reports, Report::failed, errno);
        ::_exit(0);
    }
    plan.exec.parent = ::getpid();
    const pid_t program = launch(plan.exec, plan.program_stack_top);
    // The program has its streams; the keeper keeps none of them, and no
    // standard stream of its own but the one it passed on.
    if (plan.exec.stdin_fd >= 0) {
        ::close(plan.exec.stdin_fd);
    } else {
        ::close(STDIN_FILENO);
    }
    ::close(plan.exec.stdout_fd);
    ::close(plan.exec.stderr_fd);
    if (program < 0) {
        send(plan.reports, Report::failed, -program);
        ::_exit(0);
    }
    send(plan.reports, Report::started, program);

    bool program_runs = true;
    bool ending = false;
    bool orders_open = true;
    for (;;) {
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (!program_runs) {
                    ::_exit(0);  // nothing is left
                }
                break;
            }
            if (info.si_pid == 0) {
                break;
            }
            if (info.si_pid == program) {
                // Its group goes with it, while the program, unreaped, still
                // holds the group's id.
                ::kill(-program, SIGKILL);
                reap(program);
                program_runs = false;
                ending = true;
                send(plan.reports, Report::ended, info.si_code, info.si_status);
            } else {
                reap(info.si_pid);
            }
        }
        if (ending) {
            if (program_runs) {
                ::kill(-program, SIGKILL);
            }
            if (!kill_children() && !program_runs) {
                // What it left cannot be found: it goes up to the next reaper.
                ::_exit(0);
            }
        }
        pollfd ready[2] = {{signals, POLLIN, 0}, {orders_open ? plan.orders : -1, POLLIN, 0}};
        ::poll(ready, 2, ending ? look_again_ms : -1);
        signalfd_siginfo taken[8];
        while (::read(signals, taken, sizeof taken) > 0) {
        }
        if (orders_open && ready[1].revents != 0) {
            char order = 0;
            const ssize_t got = ::read(plan.orders, &order, 1);
            if (got >= 0 || (errno != EINTR && errno != EAGAIN)) {
                ending = true;
                orders_open = got > 0;
            }
        }
    }
}

// Reads one report, waiting for it; nothing once the keeper has gone
// without one.
std::optional<Report> read_report(int reports)
{
    Report report;
    for (;;) {
        const ssize_t got = ::read(reports, &report, sizeof report);
        if (got == static_cast<ssize_t>(sizeof report)) {
            return report;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return std::nullopt;
    }
}

}  // namespace

std::expected<Kept, OsError> start_kept(const Command& command, int stdin_fd, int stdout_fd, int stderr_fd)
{
    const PreparedCommand prepared(command);
    auto orders = make_pipe();
    if (!orders) {
        return std::unexpected(orders.error());
    }
    auto reports = make_pipe();
    if (!reports) {
        return std::unexpected(reports.error());
    }
    // An order never waits: a byte in an empty pipe, or more of them in a
    // pipe that holds some already.
    ::fcntl(orders->write.get(), F_SETFL, O_NONBLOCK);

    const ExecStack keeper_stack;
    const ExecStack program_stack;
    if (!keeper_stack.mapped() || !program_stack.mapped()) {
        return std::unexpected(os_error(errno));
    }
    KeeperPlan plan;
    plan.exec = prepared.plan(stdin_fd, stdout_fd, stderr_fd);
    plan.program_stack_top = program_stack.top();
    plan.orders = orders->read.get();
    plan.reports = reports->write.get();

    const std::lock_guard lock(children_lock());
    // Held until the keeper is recorded. An ending process tells the
    // recorded keepers only once every hold is released, so the new one is
    // among them; and one that has begun ending starts nothing more, which
    // would only outlive it.
    const SignalHold hold;
    if (!hold.taken()) {
        return std::unexpected(os_error(ECANCELED));
    }
    pid_t keeper = -1;
    int start_error = 0;
    {
        // The keeper starts with every signal blocked and keeps them so.
        const BlockedSignals blocked;
        keeper = ::clone(keep, keeper_stack.top(), SIGCHLD, &plan);
        start_error = errno;
    }
    if (keeper < 0) {
        return std::unexpected(os_error(start_error));
    }
    orders->read.reset();
    reports->write.reset();
    const auto first = read_report(reports->read.get());
    if (!first || first->kind != Report::started) {
        while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(os_error(first && first->kind == Report::failed ? first->value : EIO));
    }
    ::fcntl(reports->read.get(), F_SETFL, O_NONBLOCK);
    record_job(keeper, orders->write.get());
    return Kept{keeper, first->value, std::move(orders->write), std::move(reports->read)};
}

std::optional<Ending> take_ending(int reports)
{
    Report report;
    for (;;) {
        const ssize_t got = ::read(reports, &report, sizeof report);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno == EAGAIN) {
            return std::nullopt;
        }
        if (got == static_cast<ssize_t>(sizeof report) && report.kind == Report::ended) {
            if (report.value == CLD_EXITED) {
                return Ending{report.status, std::nullopt};
            }
            return Ending{128 + report.status, report.status};
        }
        // The keeper went without a word.
        return Ending{128 + SIGKILL, SIGKILL};
    }
}

void order_end(int orders) noexcept
{
    const int saved_errno = errno;
    const char order = 'e';
    [[maybe_unused]] auto written = ::write(orders, &order, 1);
    errno = saved_errno;
}

}  // namespace platform::process
