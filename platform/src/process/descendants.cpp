#include "process/descendants.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/env.hpp"
#include "process/live_groups.hpp"
#include "process/pid_table.hpp"
#include "uuid/random.hpp"

// Everything the ending on a fatal signal runs must be async-signal-safe:
// raw system calls, buffers on the stack, atomics with static storage.

namespace platform::process {
namespace {

std::atomic<bool> adopting{false};

// This process's token, in hexadecimal digits, and the lineage its children
// get. Written before `adopting` is set and only read once it is: the
// store and load order them for the other threads and the handlers.
constexpr std::size_t token_length = 32;
char token[token_length] = {};
// Never destroyed: a thread may still start a child while the process exits.
std::string& lineage = *new std::string();
// The process that picked the token: a process forked from it picks its own.
pid_t token_owner = 0;

// Running Child handles; guarded by children_lock.
std::size_t live_children = 0;

// Times are compared in the clock ticks since boot that /proc gives a
// process's start in; the length of one, set when adopting.
long tick_ns = 10'000'000;

// No process started here, nor any descendant of one, began before this
// tick: while no Child runs and the last ending left nothing of ours, the
// next Child moves it to its own start. A process whose environment cannot
// tell whose it is, and that began earlier, was started by something this
// process inherited. Guarded by children_lock; read by the ending on a
// fatal signal too.
std::atomic<unsigned long long> ours_since{0};
// Whether the last ending left nothing of ours; guarded by children_lock.
bool ending_finished = true;

// The processes that descended from this one when it began adopting (the
// jobs and the `tee` the shell that exec'd it left, and their children),
// with their start ticks, so that a later process given the same id is not
// taken for one of them. Written once, before any thread starts; a full
// table records no more, and those left out are still told apart by their
// start (see ours_since).
struct Inherited {
    pid_t pid;
    unsigned long long start;
};
std::array<Inherited, 256> inherited{};
std::size_t inherited_count = 0;

// More servers than a run ever starts detached.
PidTable<256> detached;

// How long the ending waits at most for killed processes to go, so that a
// process stuck in the kernel cannot hold up a request or the exit for ever.
constexpr long give_up_after_seconds = 3;
// How long a child that began with the running requests, and whose
// environment reads as nothing, is looked at again before it is taken for
// ours: an exec under way (a descendant that has just left its group is
// often still starting its program) has no environment to read for a
// moment, and what it then shows decides.
constexpr long empty_lineage_for_ns = 250'000'000;
constexpr long pause_between_scans_ns = 1'000'000;


// What the ending needs of one process, from /proc/<pid>/stat.
struct ProcessStat {
    pid_t pid = 0;
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    unsigned long long start = 0;  // in clock ticks since boot
};

// Writes `value` in decimal at `out`; returns the end.
char* write_decimal(char* out, long value) noexcept
{
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0) {
        *out++ = digits[--count];
    }
    return out;
}

// Reads the next space-separated decimal number (with an optional minus)
// from `text`, advancing it; false when there is none.
bool read_number(const char*& text, const char* end, long& value) noexcept
{
    while (text < end && *text == ' ') {
        ++text;
    }
    bool negative = false;
    if (text < end && *text == '-') {
        negative = true;
        ++text;
    }
    if (text == end || *text < '0' || *text > '9') {
        return false;
    }
    value = 0;
    while (text < end && *text >= '0' && *text <= '9') {
        value = value * 10 + (*text++ - '0');
    }
    if (negative) {
        value = -value;
    }
    return true;
}

bool read_stat(pid_t pid, ProcessStat& stat) noexcept
{
    char path[40] = "/proc/";
    char* end = write_decimal(path + 6, pid);
    std::memcpy(end, "/stat", 6);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[512];
    ssize_t got = 0;
    do {
        got = ::read(fd, text, sizeof text);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) {
        return false;
    }
    // "pid (name) S parent group session ...": the name may hold anything,
    // so it ends at the last parenthesis.
    const char* cursor = nullptr;
    for (ssize_t at = got - 1; at >= 0; --at) {
        if (text[at] == ')') {
            cursor = text + at + 1;
            break;
        }
    }
    const char* const limit = text + got;
    if (cursor == nullptr || cursor + 2 >= limit) {
        return false;
    }
    stat.pid = pid;
    stat.state = cursor[1];
    cursor += 2;
    long parent = 0;
    long group = 0;
    long session = 0;
    if (!read_number(cursor, limit, parent) || !read_number(cursor, limit, group)
        || !read_number(cursor, limit, session)) {
        return false;
    }
    // The start time is the 22nd field; the session was the 6th.
    constexpr int fields_to_start = 22 - 6;
    long value = 0;
    for (int field = 0; field < fields_to_start; ++field) {
        if (!read_number(cursor, limit, value)) {
            return false;
        }
    }
    stat.parent = static_cast<pid_t>(parent);
    stat.group = static_cast<pid_t>(group);
    stat.session = static_cast<pid_t>(session);
    stat.start = static_cast<unsigned long long>(value);
    return true;
}

// Whether `haystack` holds `needle`.
bool holds(const char* haystack, std::size_t size, const char* needle, std::size_t length) noexcept
{
    for (std::size_t at = 0; at + length <= size; ++at) {
        if (haystack[at] == needle[0] && std::memcmp(haystack + at, needle, length) == 0) {
            return true;
        }
    }
    return false;
}

// Whether a process descends from one started here, as its environment
// tells.
enum class Lineage {
    ours,     // it carries this process's token
    foreign,  // its environment holds no token of ours, or the process is
              // gone, or the environment could not be read for want of a
              // resource
    hidden,   // its environment is not ours to read: the process is not
              // dumpable (a set-group-ID program such as ssh-agent, or one
              // that said so), or runs as another user
    empty,    // its environment reads as nothing: it is empty, or the process
              // is in the middle of an exec, whose new environment is not set
              // up yet, or is ending
};

Lineage lineage_of(pid_t pid) noexcept
{
    char path[48] = "/proc/";
    char* end = write_decimal(path + 6, pid);
    std::memcpy(end, "/environ", 9);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == EACCES || errno == EPERM ? Lineage::hidden : Lineage::foreign;
    }
    // The token may straddle two reads: the bytes that could begin it are
    // carried over to the next.
    constexpr std::size_t chunk = 4096;
    char text[chunk + token_length];
    std::size_t carried = 0;
    bool read_any = false;
    Lineage lineage = Lineage::empty;
    for (;;) {
        const ssize_t got = ::read(fd, text + carried, chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got < 0) {
                lineage = errno == EACCES || errno == EPERM ? Lineage::hidden : Lineage::foreign;
            } else if (read_any) {
                lineage = Lineage::foreign;
            }
            break;
        }
        read_any = true;
        const std::size_t size = carried + static_cast<std::size_t>(got);
        if (holds(text, size, token, token_length)) {
            lineage = Lineage::ours;
            break;
        }
        carried = size < token_length - 1 ? size : token_length - 1;
        std::memmove(text, text + size - carried, carried);
    }
    ::close(fd);
    return lineage;
}

// Calls `visit` with every process that can be read.
template <class Visit>
void for_each_process(Visit&& visit) noexcept
{
    const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return;
    }
    alignas(8) char entries[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (got <= 0) {
            break;
        }
        // Each record: inode (8 bytes), offset (8), record length (2),
        // type (1), then the name ending in NUL.
        for (long at = 0; at + 19 < got;) {
            unsigned short length = 0;
            std::memcpy(&length, entries + at + 16, sizeof length);
            const char* name = entries + at + 19;
            at += length;
            if (length == 0) {
                break;
            }
            long pid = 0;
            const char* cursor = name;
            const char* name_end = name + ::strnlen(name, 32);
            if (!read_number(cursor, name_end, pid) || cursor != name_end || pid <= 0) {
                continue;
            }
            ProcessStat stat;
            if (read_stat(static_cast<pid_t>(pid), stat)) {
                visit(stat);
            }
        }
    }
    ::close(dir);
}

// A few process or group ids, kept on the stack. A full set records no more.
struct IdSet {
    std::array<pid_t, 256> ids{};
    std::size_t count = 0;

    void add(pid_t id) noexcept
    {
        if (count < ids.size() && !contains(id)) {
            ids[count++] = id;
        }
    }

    void remove(pid_t id) noexcept
    {
        for (std::size_t i = 0; i < count; ++i) {
            if (ids[i] == id) {
                ids[i] = ids[--count];
                return;
            }
        }
    }

    bool contains(pid_t id) const noexcept
    {
        for (std::size_t i = 0; i < count; ++i) {
            if (ids[i] == id) {
                return true;
            }
        }
        return false;
    }
};

// What one ending has doomed.
struct Doomed {
    // The process groups whose members it waits for.
    IdSet groups;
    // The children it killed and has not reaped yet. A dying process's
    // environment can no longer be read, yet it is still ours to wait for:
    // its own children come back to us as it ends.
    IdSet killed;
    bool with_live_groups = false;

    bool waits_for_group(pid_t group) const noexcept
    {
        return groups.contains(group) || (with_live_groups && is_live_group(group));
    }
};

timespec monotonic_now() noexcept
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec later_by(timespec from, long seconds, long nanoseconds) noexcept
{
    constexpr long one_second_ns = 1'000'000'000;
    from.tv_sec += seconds + nanoseconds / one_second_ns;
    from.tv_nsec += nanoseconds % one_second_ns;
    if (from.tv_nsec >= one_second_ns) {
        from.tv_sec += 1;
        from.tv_nsec -= one_second_ns;
    }
    return from;
}

bool reached(timespec deadline) noexcept
{
    const timespec now = monotonic_now();
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// The current time in clock ticks since boot, as /proc gives start times.
unsigned long long ticks_now() noexcept
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto ns = static_cast<unsigned long long>(now.tv_sec) * 1'000'000'000ULL
                    + static_cast<unsigned long long>(now.tv_nsec);
    return ns / static_cast<unsigned long long>(tick_ns);
}

bool was_inherited(const ProcessStat& process) noexcept
{
    for (std::size_t i = 0; i < inherited_count; ++i) {
        if (inherited[i].pid == process.pid && inherited[i].start == process.start) {
            return true;
        }
    }
    return false;
}

// What the ending does with a child of this process that is neither a
// Child's nor detached.
enum class Verdict {
    end,        // it descends from a process started here
    leave,      // it does not, or it is gone
    look_again, // it may be in the middle of an exec: decide in a moment
};

// Whose a child that came back to this process is. The mark of descent
// (lineage_variable) decides where the environment can be read. Where it
// cannot (a set-group-ID daemon such as ssh-agent hides it from its own
// user) or reads as nothing, the child is ours unless it began before the
// oldest process of ours that may still run (ours_since): an orphan of a
// job that this process inherited comes back to it too. What this process
// inherited and whatever is in its own process group are never looked at:
// the shell that exec'd it left them, and no Child's descendant is in that
// group.
Verdict verdict_on(const ProcessStat& process, pid_t own_group, bool look_no_longer) noexcept
{
    if (was_inherited(process) || process.group == own_group) {
        return Verdict::leave;
    }
    const bool began_before_ours = process.start < ours_since.load();
    switch (lineage_of(process.pid)) {
    case Lineage::ours:
        return Verdict::end;
    case Lineage::foreign:
        return Verdict::leave;
    case Lineage::hidden:
        return began_before_ours ? Verdict::leave : Verdict::end;
    case Lineage::empty:
        if (began_before_ours) {
            return Verdict::leave;
        }
        return look_no_longer ? Verdict::end : Verdict::look_again;
    }
    return Verdict::leave;
}

// Kills every child of ours that descends from a process started here (see
// verdict_on) and is not detached, with the group it leads, and reaps the
// children that have ended and are no Child's, scanning again until a scan
// finds nothing of ours to end and no member of a doomed group left: a
// killed process hands its own children to us as it ends. False when it
// gave up with something of ours left.
bool end_escaped(Doomed& doomed) noexcept
{
    const pid_t self = ::getpid();
    const pid_t own_group = ::getpgrp();
    const timespec start = monotonic_now();
    const timespec give_up = later_by(start, give_up_after_seconds, 0);
    const timespec look_until = later_by(start, 0, empty_lineage_for_ns);
    for (;;) {
        bool busy = false;
        for_each_process([&](const ProcessStat& process) {
            const bool ended = process.state == 'Z' || process.state == 'X';
            if (process.parent == self) {
                if (detached.contains(process.pid) || detached.contains(process.session)) {
                    return;
                }
                if (!ended) {
                    // A Child's process is ours, and so is a member of a
                    // Child's group (a dying one may no longer show its
                    // environment, yet its own children come back to us as
                    // it ends), and one killed already.
                    if (!is_live_group(process.pid) && !doomed.killed.contains(process.pid)
                        && !doomed.waits_for_group(process.group)) {
                        const Verdict verdict = verdict_on(process, own_group, reached(look_until));
                        if (verdict == Verdict::look_again) {
                            busy = true;
                            return;
                        }
                        if (verdict == Verdict::leave) {
                            return;
                        }
                    }
                    // Gone, or another user's, which is not ours to end.
                    if (::kill(process.pid, SIGKILL) != 0) {
                        return;
                    }
                    doomed.killed.add(process.pid);
                    if (process.group == process.pid) {
                        ::kill(-process.pid, SIGKILL);
                        doomed.groups.add(process.pid);
                    }
                    busy = true;
                } else if (!is_live_group(process.pid) && ::waitpid(process.pid, nullptr, WNOHANG) > 0) {
                    // A Child's own process is left for its owner to reap.
                    doomed.killed.remove(process.pid);
                    busy = true;
                }
                return;
            }
            if (doomed.waits_for_group(process.group)) {
                busy = true;
            }
        });
        if (!busy) {
            return true;
        }
        if (reached(give_up)) {
            return false;
        }
        const timespec pause{0, pause_between_scans_ns};
        ::nanosleep(&pause, nullptr);
    }
}

// Records what descends from this process now, before it starts anything:
// all of it was started by the program this process was before its exec,
// or by what that program started.
void note_inherited()
{
    if (const long ticks_per_second = ::sysconf(_SC_CLK_TCK); ticks_per_second > 0) {
        tick_ns = 1'000'000'000L / ticks_per_second;
    }
    ours_since.store(ticks_now());
    std::vector<ProcessStat> processes;
    bool whole = true;
    for_each_process([&](const ProcessStat& process) {
        try {
            processes.push_back(process);
        } catch (const std::bad_alloc&) {
            whole = false;
        }
    });
    if (!whole) {
        // Told apart by their start alone.
        return;
    }
    std::vector<pid_t> parents{::getpid()};
    inherited_count = 0;
    // Each round takes in the children of the processes the last one did.
    while (!parents.empty() && inherited_count < inherited.size()) {
        std::vector<pid_t> next;
        for (const ProcessStat& process : processes) {
            if (std::find(parents.begin(), parents.end(), process.parent) == parents.end()
                || inherited_count == inherited.size()) {
                continue;
            }
            inherited[inherited_count++] = Inherited{process.pid, process.start};
            next.push_back(process.pid);
        }
        parents = std::move(next);
    }
}

}  // namespace

std::expected<void, OsError> adopt_orphaned_descendants()
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        return std::unexpected(os_error(errno));
    }
    if (token_owner != ::getpid()) {
        std::array<std::byte, token_length / 2> random{};
        uuid::fill_random(random);
        constexpr char digits[] = "0123456789abcdef";
        for (std::size_t i = 0; i < random.size(); ++i) {
            const auto byte = std::to_integer<unsigned>(random[i]);
            token[2 * i] = digits[byte >> 4];
            token[2 * i + 1] = digits[byte & 0xF];
        }
        // Nested runs: the processes above keep their marks, so each of
        // them still knows its own descendants among ours.
        std::string value = env::var_os(lineage_variable).value_or(std::string());
        if (!value.empty()) {
            value += ':';
        }
        value.append(token, token_length);
        lineage = std::move(value);
        token_owner = ::getpid();
        note_inherited();
    }
    adopting.store(true);
    return {};
}

std::string_view lineage_value() noexcept
{
    return adopting.load() ? std::string_view(lineage) : std::string_view();
}

bool adopting_orphans() noexcept
{
    return adopting.load();
}

void end_all_descendants() noexcept
{
    const int saved_errno = errno;
    kill_live_groups();
    if (adopting.load()) {
        // The children of Child handles are killed with their groups above;
        // whoever owns a handle reaps its child, so those are left alone
        // here, but their groups are waited for.
        Doomed doomed;
        doomed.with_live_groups = true;
        (void)end_escaped(doomed);
    }
    errno = saved_errno;
}

std::mutex& children_lock()
{
    static std::mutex lock;
    return lock;
}

void note_child_starting() noexcept
{
    // With nothing of ours left, nothing of ours began before now.
    if (live_children == 0 && ending_finished) {
        ours_since.store(ticks_now());
    }
}

void note_child_started() noexcept
{
    ++live_children;
}

void note_child_reaped(pid_t pgid) noexcept
{
    if (live_children > 0) {
        --live_children;
    }
    if (live_children > 0 || !adopting.load()) {
        return;
    }
    // With no child at all nothing can have escaped: a descendant still
    // running has an ancestor that is our child.
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) {
        ending_finished = true;
        return;
    }
    Doomed doomed;
    doomed.groups.add(pgid);
    ending_finished = end_escaped(doomed);
}

void record_detached(pid_t pid) noexcept
{
    detached.add(pid);
}

void forget_detached(pid_t pid) noexcept
{
    detached.remove(pid);
}

}  // namespace platform::process
