#include "process/keeper.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <memory>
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
#include "process/raw_syscall.hpp"

namespace platform::process {
namespace {

// How the program ended, as the keeper reports it: one fixed-size record,
// which a pipe keeps whole.
struct Report {
    std::int32_t code = 0;    // si_code: CLD_EXITED, or how a signal ended it
    std::int32_t status = 0;  // si_status: the exit code, or the signal
};

}  // namespace

// Everything a keeper and its starter share: the keeper's stack, the plan it
// starts the program from, and where the start is told. Freed once the
// keeper has exited.
struct KeeperMemory {
    ExecStack keeper_stack;
    ExecStack program_stack;
    ExecPlan exec;
    int orders = -1;   // read end
    int reports = -1;  // write end
    // The program's start, as the kernel tells it (launch.hpp).
    StartWatch start;
    // A step of the keeper's own that failed before the program's start.
    int keeper_error = 0;
};

namespace {

// While the keeper ends what it holds, how often it looks again for what
// came to it: an orphan handed over when a process between it and the
// keeper ends brings no signal.
constexpr int look_again_ms = 10;

QUORVEL_PRE_EXEC std::uint64_t signal_bit(int signal) noexcept
{
    return std::uint64_t{1} << (signal - 1);
}

QUORVEL_PRE_EXEC void report_end(int reports, const siginfo_t& info) noexcept
{
    const Report report{info.si_code, info.si_status};
    // Gone when this process is: the keeper goes on ending what it holds.
    while (raw::write(reports, &report, sizeof report) == -EINTR) {
    }
}

// Ends a keeper whose own step failed before the program's start, telling
// its starter why.
[[noreturn]] QUORVEL_PRE_EXEC void fail_start(KeeperMemory& memory, long error) noexcept
{
    memory.keeper_error = static_cast<int>(-error);
    __atomic_store_n(&memory.start.running, 0, __ATOMIC_RELEASE);
    raw::futex_wake(&memory.start.running);
    raw::exit(0);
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
            raw::close_range(first, fd - 1);
        }
        first = fd + 1;
    }
    raw::close_range(first, ~0U);
}

// Kills every child of the keeper: what was the program, and what it left
// behind and was handed over. False when they cannot be listed (no /proc).
QUORVEL_PRE_EXEC bool kill_children() noexcept
{
    const long list = raw::open_read_only("/proc/thread-self/children");
    if (list < 0) {
        return false;
    }
    char text[4096];
    long pid = 0;
    bool in_number = false;
    for (;;) {
        const long got = raw::read(static_cast<int>(list), text, sizeof text);
        if (got == -EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        // A number may run on into the next read.
        for (long i = 0; i < got; ++i) {
            if (text[i] >= '0' && text[i] <= '9') {
                pid = pid * 10 + (text[i] - '0');
                in_number = true;
            } else if (in_number) {
                raw::kill(static_cast<pid_t>(pid), SIGKILL);
                pid = 0;
                in_number = false;
            }
        }
    }
    if (in_number) {
        raw::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    raw::close(static_cast<int>(list));
    return true;
}

// The keeper: starts the program and holds it until it ends or the keeper
// is told to end it; then it ends whatever the program left behind and exits
// once it has no child left.
//
// It shares this process's memory (no copy of it is made, so its start costs
// the same however much this process holds) and runs on a stack of its
// own. It shares the starting thread's thread-local storage too, so it makes
// its system calls itself (raw_syscall.hpp), and calls into the C library
// only to start the program, during which the starting thread calls none.
// The kernel tells the starting thread of the program's start, as it tells
// the keeper (launch.hpp).
//
// Every signal stays blocked, SIGCHLD aside, which it reads: a terminal's
// Ctrl-C, or a SIGTERM for the whole process group this process is in, is
// for this process to act on, and its wind-down tells the keeper when. Its
// orders come on a pipe, whose end also tells it that this process has gone,
// however it ended and whichever thread started the keeper.
[[noreturn]] QUORVEL_PRE_EXEC int keep(void* argument)
{
    KeeperMemory& memory = *static_cast<KeeperMemory*>(argument);
    const int orders = memory.orders;
    const int reports = memory.reports;
    int needed[] = {memory.exec.stdin_fd, memory.exec.stdout_fd, memory.exec.stderr_fd, orders, reports,
                    memory.exec.stdin_fd < 0 ? STDIN_FILENO : -1};
    close_all_but(needed, sizeof needed / sizeof needed[0]);

    // An ignored SIGCHLD would have the kernel reap the program unseen; the
    // program still gets it ignored, as it would have from its starter.
    raw::KernelAction child_action;
    raw::sigaction(SIGCHLD, nullptr, &child_action);
    memory.exec.sigchld_ignored = child_action.handler == SIG_IGN;
    const raw::KernelAction default_action;
    raw::sigaction(SIGCHLD, &default_action, nullptr);

    const long signals = raw::signalfd(signal_bit(SIGCHLD), SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals < 0) {
        fail_start(memory, signals);
    }
    if (const long subreaper = raw::prctl(PR_SET_CHILD_SUBREAPER, 1); subreaper < 0) {
        fail_start(memory, subreaper);
    }
    memory.exec.parent = raw::getpid();
    const pid_t program = launch(memory.exec, memory.program_stack.top(), &memory.start);
    if (program < 0 && __atomic_load_n(&memory.start.running, __ATOMIC_ACQUIRE) != 0) {
        fail_start(memory, program);  // the program was never started
    }
    // The program has its streams; the keeper keeps none of them, and no
    // standard stream of its own but the one it passed on.
    if (memory.exec.stdin_fd >= 0) {
        raw::close(memory.exec.stdin_fd);
    } else {
        raw::close(STDIN_FILENO);
    }
    raw::close(memory.exec.stdout_fd);
    raw::close(memory.exec.stderr_fd);
    if (program < 0) {
        raw::exit(0);  // its starter reads why from the plan
    }

    bool program_runs = true;
    bool ending = false;
    bool orders_open = true;
    for (;;) {
        for (;;) {
            siginfo_t info{};
            const long waited = raw::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
            if (waited == -EINTR) {
                continue;
            }
            if (waited < 0) {
                if (!program_runs) {
                    raw::exit(0);  // nothing is left
                }
                break;
            }
            if (info.si_pid == 0) {
                break;
            }
            if (info.si_pid == program) {
                // Its group goes with it, while the program, unreaped, still
                // holds the group's id.
                raw::kill(-program, SIGKILL);
                raw::reap(program);
                program_runs = false;
                ending = true;
                report_end(reports, info);
            } else {
                raw::reap(info.si_pid);
            }
        }
        if (ending) {
            if (program_runs) {
                raw::kill(-program, SIGKILL);
            }
            if (!kill_children() && !program_runs) {
                // What it left cannot be found: it goes up to the next reaper.
                raw::exit(0);
            }
        }
        pollfd ready[2] = {{static_cast<int>(signals), POLLIN, 0}, {orders_open ? orders : -1, POLLIN, 0}};
        raw::poll(ready, 2, ending ? look_again_ms : -1);
        signalfd_siginfo taken[8];
        while (raw::read(static_cast<int>(signals), taken, sizeof taken) > 0) {
        }
        if (orders_open && ready[1].revents != 0) {
            char order = 0;
            const long got = raw::read(orders, &order, 1);
            if (got != -EINTR && got != -EAGAIN) {
                ending = true;
                orders_open = got > 0;
            }
        }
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
    ::fcntl(reports->read.get(), F_SETFL, O_NONBLOCK);

    auto memory = std::make_shared<KeeperMemory>();
    if (!memory->keeper_stack.mapped() || !memory->program_stack.mapped()) {
        return std::unexpected(os_error(errno));
    }
    memory->exec = prepared.plan(stdin_fd, stdout_fd, stderr_fd);
    memory->orders = orders->read.get();
    memory->reports = reports->write.get();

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
        keeper = ::clone(keep, memory->keeper_stack.top(), CLONE_VM | SIGCHLD, memory.get());
        start_error = errno;
    }
    if (keeper < 0) {
        return std::unexpected(os_error(start_error));
    }
    // Until the program's start this thread makes only calls that leave
    // errno alone, since the code that starts it shares it and reads the
    // start's error from it.
    orders->read.reset();
    reports->write.reset();
    constexpr int look_at_the_keeper_ms = 100;
    pid_t* running = &memory->start.running;
    while (__atomic_load_n(running, __ATOMIC_ACQUIRE) != 0) {
        if (raw::futex_wait(running, -1, look_at_the_keeper_ms) == -ETIMEDOUT) {
            siginfo_t info{};
            if (raw::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOHANG | WNOWAIT) == 0
                && info.si_pid == keeper && __atomic_load_n(running, __ATOMIC_ACQUIRE) != 0) {
                memory->keeper_error = EIO;  // the keeper was killed before it started the program
                break;
            }
        }
    }
    if (const int error = memory->keeper_error != 0 ? memory->keeper_error : memory->exec.error; error != 0) {
        while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(os_error(error));
    }
    record_job(keeper, orders->write.get());
    return Kept{keeper, memory->start.pid, std::move(orders->write), std::move(reports->read), std::move(memory)};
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
        if (got != static_cast<ssize_t>(sizeof report)) {
            // The keeper went without a word.
            return Ending{128 + SIGKILL, SIGKILL};
        }
        if (report.code == CLD_EXITED) {
            return Ending{report.status, std::nullopt};
        }
        return Ending{128 + report.status, report.status};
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
