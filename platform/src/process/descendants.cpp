#include "process/descendants.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process/live_groups.hpp"
#include "process/pid_table.hpp"

// Everything the ending on a fatal signal runs must be async-signal-safe:
// raw system calls, buffers on the stack, atomics with static storage.

namespace platform::process {
namespace {

std::atomic<bool> adopting{false};

// Running Child handles; guarded by children_lock.
std::size_t live_children = 0;

// More servers than a run ever starts detached.
PidTable<256> detached;

// How long the ending waits at most for killed processes to go, so that a
// process stuck in the kernel cannot hold up a request or the exit for ever.
constexpr long give_up_after_seconds = 3;
constexpr long pause_between_scans_ns = 1'000'000;


// What the ending needs of one process, from /proc/<pid>/stat.
struct ProcessStat {
    pid_t pid = 0;
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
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
    stat.parent = static_cast<pid_t>(parent);
    stat.group = static_cast<pid_t>(group);
    stat.session = static_cast<pid_t>(session);
    return true;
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

// The process groups whose members the ending waits for.
struct Doomed {
    std::array<pid_t, 256> groups{};
    std::size_t count = 0;
    bool with_live_groups = false;

    void add(pid_t group) noexcept
    {
        if (count < groups.size() && !contains(group)) {
            groups[count++] = group;
        }
    }

    bool contains(pid_t group) const noexcept
    {
        for (std::size_t i = 0; i < count; ++i) {
            if (groups[i] == group) {
                return true;
            }
        }
        return with_live_groups && is_live_group(group);
    }
};

long monotonic_seconds() noexcept
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec);
}

// Kills every child of ours that is neither a running Child nor detached,
// with the group it leads, and reaps those that have ended, scanning again
// until a scan finds nothing of ours to end and no member of a doomed group
// left: a killed process hands its own children to us as it ends.
void end_escaped(Doomed& doomed) noexcept
{
    const pid_t self = ::getpid();
    const long give_up = monotonic_seconds() + give_up_after_seconds;
    for (;;) {
        bool busy = false;
        for_each_process([&](const ProcessStat& process) {
            const bool ended = process.state == 'Z' || process.state == 'X';
            if (process.parent == self) {
                if (detached.contains(process.pid) || detached.contains(process.session)) {
                    return;
                }
                if (!ended) {
                    ::kill(process.pid, SIGKILL);
                    if (process.group == process.pid) {
                        ::kill(-process.pid, SIGKILL);
                        doomed.add(process.pid);
                    }
                    busy = true;
                } else if (!is_live_group(process.pid) && ::waitpid(process.pid, nullptr, WNOHANG) > 0) {
                    // A Child's own process is left for its owner to reap.
                    busy = true;
                }
                return;
            }
            if (doomed.contains(process.group)) {
                busy = true;
            }
        });
        if (!busy || monotonic_seconds() >= give_up) {
            return;
        }
        const timespec pause{0, pause_between_scans_ns};
        ::nanosleep(&pause, nullptr);
    }
}

}  // namespace

std::expected<void, OsError> adopt_orphaned_descendants()
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        return std::unexpected(os_error(errno));
    }
    adopting.store(true);
    return {};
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
        end_escaped(doomed);
    }
    errno = saved_errno;
}

std::mutex& children_lock()
{
    static std::mutex lock;
    return lock;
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
        return;
    }
    Doomed doomed;
    doomed.add(pgid);
    end_escaped(doomed);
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
