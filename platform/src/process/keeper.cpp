#include "process/keeper.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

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

// What the keeper reports: one fixed-size record each, which a pipe keeps
// whole.
struct Record {
    enum Kind : std::int32_t { ended = 1, let_go = 2, let_go_untold = 3 };
    std::int32_t kind = ended;
    std::int32_t code = 0;    // ended: si_code; let go: why kill failed (0: it outlived its SIGKILL)
    std::int32_t status = 0;  // ended: si_status, the exit code or the signal; let go untold: how many
    std::int32_t pid = 0;     // let go
    std::int64_t uid = -1;    // let go: its effective user, -1 when unknown
    char program[16] = {};    // let go: its name, as the kernel keeps it
};
static_assert(sizeof(Record) <= PIPE_BUF, "a record must reach the pipe whole");

// The name a keeper goes by, so that `killall quorvel` or `pkill quorvel`,
// meant for this process, leaves the keepers to end what they hold.
constexpr char keeper_name[] = "qv-keeper";

// At most this many processes are told of one by one per keeper (with a
// record each, which names it); any more are counted, and the count is told
// once, as the keeper exits.
constexpr int most_let_go = 64;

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

// How long what the keeper holds may outlive its SIGKILL (let_go.hpp).
constexpr long grace_ms = std::chrono::milliseconds(let_go_grace).count();

QUORVEL_PRE_EXEC std::uint64_t signal_bit(int signal) noexcept
{
    return std::uint64_t{1} << (signal - 1);
}

// Writes `record` without waiting: the pipe holds far more than a keeper
// ever reports, and a reader that is gone must not stop the keeper.
QUORVEL_PRE_EXEC void report(int reports, const Record& record) noexcept
{
    while (raw::write(reports, &record, sizeof record) == -EINTR) {
    }
}

QUORVEL_PRE_EXEC void report_end(int reports, const siginfo_t& info) noexcept
{
    Record record;
    record.code = info.si_code;
    record.status = info.si_status;
    report(reports, record);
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

// "/proc/PID/" followed by `leaf`, into `path`.
QUORVEL_PRE_EXEC void proc_path(char (&path)[48], pid_t pid, const char* leaf) noexcept
{
    char digits[12];
    int count = 0;
    for (auto rest = static_cast<unsigned>(pid); count == 0 || rest != 0; rest /= 10) {
        digits[count++] = static_cast<char>('0' + rest % 10);
    }
    int at = 0;
    for (const char* c = "/proc/"; *c != 0; ++c) {
        path[at++] = *c;
    }
    while (count > 0) {
        path[at++] = digits[--count];
    }
    path[at++] = '/';
    for (const char* c = leaf; *c != 0 && at < 47; ++c) {
        path[at++] = *c;
    }
    path[at] = 0;
}

// Up to `size` - 1 bytes of the file at `path`, ended by a zero; the count
// read, or a negated error.
QUORVEL_PRE_EXEC long read_small_file(const char* path, char* text, long size) noexcept
{
    const long file = raw::open_read_only(path);
    if (file < 0) {
        return file;
    }
    long total = 0;
    while (total < size - 1) {
        const long got = raw::read(static_cast<int>(file), text + total, static_cast<unsigned long>(size - 1 - total));
        if (got == -EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        total += got;
    }
    raw::close(static_cast<int>(file));
    text[total] = 0;
    return total;
}

// Fills in who `pid`, a child of the keeper (so its entry stays until it is
// reaped), is: its name and its effective user.
QUORVEL_PRE_EXEC void describe(pid_t pid, Record& record) noexcept
{
    char path[48];
    char text[2048];
    proc_path(path, pid, "comm");
    if (long got = read_small_file(path, text, sizeof record.program + 1); got > 0) {
        if (text[got - 1] == '\n') {
            --got;
        }
        for (long i = 0; i < got && i < static_cast<long>(sizeof record.program) - 1; ++i) {
            record.program[i] = text[i];
        }
    }
    // "Uid:" then the real, effective, saved and file-system users.
    proc_path(path, pid, "status");
    if (read_small_file(path, text, sizeof text) <= 0) {
        return;
    }
    for (const char* line = text; *line != 0;) {
        if (line[0] == 'U' && line[1] == 'i' && line[2] == 'd' && line[3] == ':') {
            const char* at = line + 4;
            for (int field = 0; field < 2; ++field) {
                while (*at == '\t' || *at == ' ') {
                    ++at;
                }
                std::int64_t value = 0;
                bool digits = false;
                for (; *at >= '0' && *at <= '9'; ++at) {
                    value = value * 10 + (*at - '0');
                    digits = true;
                }
                if (!digits) {
                    return;
                }
                record.uid = value;
            }
            return;
        }
        while (*line != 0 && *line != '\n') {
            ++line;
        }
        if (*line == '\n') {
            ++line;
        }
    }
}

// The processes a keeper has let go of and told of: they are skipped from
// then on. Those beyond `most_let_go` are not kept, so each round lets them
// go again and counts them afresh: the count of the round after which the
// keeper exits is how many it leaves running untold, each once.
struct LetGoList {
    pid_t pids[most_let_go];
    int count = 0;
    int untold = 0;  // in the current round

    QUORVEL_PRE_EXEC bool contains(pid_t pid) const noexcept
    {
        for (int i = 0; i < count; ++i) {
            if (pids[i] == pid) {
                return true;
            }
        }
        return false;
    }
};

// Lets `pid` go: it is no longer signalled, nor waited for, and its starter
// is told why (`error`, or 0 when it outlived its SIGKILL). Beyond
// `most_let_go`, it is only counted.
QUORVEL_PRE_EXEC void let_go_of(pid_t pid, int error, LetGoList& list, int reports) noexcept
{
    if (list.count == most_let_go) {
        ++list.untold;
        return;
    }
    list.pids[list.count++] = pid;
    Record record;
    record.kind = Record::let_go;
    record.code = error;
    record.pid = pid;
    describe(pid, record);
    report(reports, record);
}

// Whether `pid`, a child of the keeper, has ended (it is left unreaped, so
// that the list being read does not change under the reader).
QUORVEL_PRE_EXEC bool has_ended(pid_t pid) noexcept
{
    siginfo_t info{};
    return raw::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// One round of ending what the keeper holds: every child of the keeper
// (what was the program, and what it left behind and was handed over) gets
// SIGKILL, but those let go already. One it may not signal is let go; with
// `give_up`, so is every one that is still there. Gives how many it still
// holds. Where the children cannot be listed (no /proc), only the program
// (`program`, or -1 once it has ended) is known, and what it left goes up to
// the next reaper.
QUORVEL_PRE_EXEC int end_children(pid_t program, bool give_up, LetGoList& list, int reports) noexcept
{
    int held = 0;
    list.untold = 0;
    const auto end_one = [&](pid_t pid) {
        if (list.contains(pid)) {
            return;
        }
        if (give_up) {
            if (!has_ended(pid)) {
                let_go_of(pid, 0, list, reports);
            }
            return;
        }
        if (raw::kill(pid, SIGKILL) == -EPERM) {
            let_go_of(pid, EPERM, list, reports);
            return;
        }
        ++held;
    };

    const long children = raw::open_read_only("/proc/thread-self/children");
    if (children < 0) {
        if (program > 0) {
            end_one(program);
        }
        return held;
    }
    char text[4096];
    long pid = 0;
    bool in_number = false;
    for (;;) {
        const long got = raw::read(static_cast<int>(children), text, sizeof text);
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
                end_one(static_cast<pid_t>(pid));
                pid = 0;
                in_number = false;
            }
        }
    }
    if (in_number) {
        end_one(static_cast<pid_t>(pid));
    }
    raw::close(static_cast<int>(children));
    return held;
}

// The keeper: starts the program and holds it until it ends or the keeper
// is told to end it; then it ends whatever the program left behind and exits
// once it holds nothing: each child has ended, or was let go because the
// keeper may not signal it or it was still there `let_go_grace` after the
// ending began. So its end is bounded, whatever the program left.
//
// It shares this process's memory (no copy of it is made, so its start costs
// the same however much this process holds) and runs on a stack of its
// own. It shares the starting thread's thread-local storage too, so it makes
// its system calls itself (raw_syscall.hpp), and calls into the C library
// only to start the program, during which the starting thread calls none.
// The kernel tells the starting thread of the program's start, as it tells
// the keeper (launch.hpp).
//
// It runs in a process group of its own, with every signal blocked but
// SIGCHLD, which it reads: a terminal's Ctrl-C, or a signal for this
// process's group, is for this process to act on, and its wind-down tells
// the keeper when. Its orders come on a pipe, whose end also tells it that
// this process has gone, however it ended and whichever thread started the
// keeper.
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

    // A group and a name of its own: a SIGKILL for this process's group (a
    // shell's `kill -9 %1`, `timeout -s KILL`, a CI runner's cancel), or
    // for every process of this one's name, ends this process but not the
    // keeper, which then ends what it holds. The program is started only
    // after, so a kill that comes first finds nothing to leave behind.
    if (const long grouped = raw::setpgid(0, 0); grouped < 0) {
        fail_start(memory, grouped);
    }
    raw::set_name(keeper_name);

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
    long give_up_at_ms = 0;  // when whatever is still held is let go
    LetGoList let_go;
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
            if (give_up_at_ms == 0) {
                give_up_at_ms = raw::monotonic_ms() + grace_ms;
            }
            const bool give_up = raw::monotonic_ms() >= give_up_at_ms;
            if (program_runs && !give_up) {
                raw::kill(-program, SIGKILL);
            }
            if (end_children(program_runs ? program : -1, give_up, let_go, reports) == 0) {
                // Everything has ended or was let go: what was let go passes
                // to the next reaper, as it would have without this process.
                if (let_go.untold > 0) {
                    Record untold;
                    untold.kind = Record::let_go_untold;
                    untold.status = let_go.untold;
                    report(reports, untold);
                }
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

// What a program may still run on and read before its exec: its stack, its
// plan, the word the kernel clears at its exec or end, and the command's
// strings.
struct ProgramMemory {
    std::shared_ptr<KeeperMemory> memory;
    std::unique_ptr<const PreparedCommand> command;
};

// Waits until the program that a killed keeper started, if it started one,
// has left its memory, and frees it then; memory that a program still runs
// on `let_go_grace` later is kept for the life of this process instead. A
// program does not outlive its keeper for long before its exec: the
// parent-death signal ends it, or its own look at its parent when that was
// gone first; only one stuck in the kernel (a dead network file system, a
// frozen cgroup) stays, and it could write to the memory at any later time.
// Until the program has left, it writes this thread's errno too, so the
// waits are raw calls, which neither read nor write it.
void free_once_left(ProgramMemory program)
{
    StartWatch& start = program.memory->start;
    // The kernel writes the new process's id before the clone returns, so a
    // keeper that was killed has either written it or started nothing.
    if (__atomic_load_n(&start.pid, __ATOMIC_ACQUIRE) != 0) {
        const long give_up_at_ms = raw::monotonic_ms() + grace_ms;
        for (long now = raw::monotonic_ms();
             __atomic_load_n(&start.running, __ATOMIC_ACQUIRE) != 0 && now < give_up_at_ms;
             now = raw::monotonic_ms()) {
            raw::futex_wait(&start.running, -1, static_cast<int>(give_up_at_ms - now));
        }
    }
    if (__atomic_load_n(&start.running, __ATOMIC_ACQUIRE) != 0 && __atomic_load_n(&start.pid, __ATOMIC_ACQUIRE) != 0) {
        static std::mutex kept_lock;
        // Never destroyed, not even at this process's exit, which the stuck
        // program may outlive.
        static auto* kept = new std::vector<ProgramMemory>();
        const std::lock_guard lock(kept_lock);
        kept->push_back(std::move(program));
    }
}

}  // namespace

std::expected<Kept, OsError> start_kept(const Command& command, int stdin_fd, int stdout_fd, int stderr_fd)
{
    auto prepared = std::make_unique<const PreparedCommand>(command);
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
    ::fcntl(reports->write.get(), F_SETFL, O_NONBLOCK);

    auto memory = std::make_shared<KeeperMemory>();
    if (!memory->keeper_stack.mapped() || !memory->program_stack.mapped()) {
        return std::unexpected(os_error(errno));
    }
    memory->exec = prepared->plan(stdin_fd, stdout_fd, stderr_fd);
    memory->orders = orders->read.get();
    memory->reports = reports->write.get();

    int error = 0;
    bool keeper_killed = false;
    {
        const std::lock_guard lock(children_lock());
        // Held until the keeper is recorded. An ending process tells the
        // recorded keepers only once every hold is released, so the new one
        // is among them; and one that has begun ending starts nothing more,
        // which would only outlive it.
        const SignalHold hold;
        if (!hold.taken()) {
            return std::unexpected(os_error(ECANCELED));
        }
        pid_t keeper = -1;
        {
            // The keeper starts with every signal blocked and keeps them so.
            const BlockedSignals blocked;
            keeper = ::clone(keep, memory->keeper_stack.top(), CLONE_VM | SIGCHLD, memory.get());
            error = errno;
        }
        if (keeper < 0) {
            return std::unexpected(os_error(error));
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
                    keeper_killed = true;
                    break;
                }
            }
        }
        error = memory->keeper_error != 0 ? memory->keeper_error : memory->exec.error;
        if (error == 0) {
            record_job(keeper, orders->write.get());
            return Kept{keeper, memory->start.pid, std::move(orders->write), std::move(reports->read),
                        std::move(memory)};
        }
        raw::reap(keeper);
    }
    if (keeper_killed) {
        // Outside the lock and the hold: neither starts nor endings wait for
        // this.
        free_once_left(ProgramMemory{std::move(memory), std::move(prepared)});
    }
    return std::unexpected(os_error(error));
}

void take_news(int reports, KeeperNews& news)
{
    while (!news.gone) {
        Record record;
        const ssize_t got = ::read(reports, &record, sizeof record);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno == EAGAIN) {
            return;
        }
        if (got != static_cast<ssize_t>(sizeof record)) {
            news.gone = true;
            if (!news.ending) {
                news.ending = Ending{128 + SIGKILL, SIGKILL};
            }
            return;
        }
        if (record.kind == Record::ended) {
            news.ending = record.code == CLD_EXITED ? Ending{record.status, std::nullopt}
                                                    : Ending{128 + record.status, record.status};
            continue;
        }
        if (record.kind == Record::let_go_untold) {
            news.let_go_untold = static_cast<std::size_t>(record.status);
            continue;
        }
        LetGo let_go;
        let_go.pid = record.pid;
        if (record.uid >= 0) {
            let_go.uid = static_cast<uid_t>(record.uid);
        }
        let_go.program.assign(record.program, ::strnlen(record.program, sizeof record.program));
        if (record.code != 0) {
            let_go.error = os_error(record.code);
        }
        news.let_go.push_back(std::move(let_go));
    }
}

void order_end(pid_t keeper, int orders) noexcept
{
    const int saved_errno = errno;
    const char order = 'e';
    [[maybe_unused]] auto written = ::write(orders, &order, 1);
    // After the order, so that a keeper that goes on finds it waiting. A
    // keeper's id is positive: -1 would reach every process we may signal.
    if (keeper > 0) {
        ::kill(keeper, SIGCONT);
    }
    errno = saved_errno;
}

}  // namespace platform::process
