#include "process/jobs.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fs/read_file.hpp"
#include "process/keeper.hpp"

namespace platform::process {
namespace {

// The children this process reaps itself, each with the descriptor its
// orders go to: keepers, and processes started detached, which take no
// orders (-1). One word a child, so that a signal handler never reads one
// half without the other. 0 marks a free slot; process ids are always
// positive. More children than a run ever has at once fit (a panel of
// judges, each with its program, a worker, and the servers it started);
// a full record records no more.
class ChildRecord {
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the record is read from signal handlers");

public:
    void add(pid_t child, int orders) noexcept
    {
        const std::uint64_t entry = pack(child, orders);
        for (auto& slot : slots_) {
            std::uint64_t free = 0;
            if (slot.compare_exchange_strong(free, entry)) {
                return;
            }
        }
    }

    void remove(pid_t child) noexcept
    {
        for (auto& slot : slots_) {
            std::uint64_t entry = slot.load();
            if (entry != 0 && child_of(entry) == child && slot.compare_exchange_strong(entry, 0)) {
                return;
            }
        }
    }

    bool contains(pid_t child) const noexcept
    {
        for (const auto& slot : slots_) {
            if (const std::uint64_t entry = slot.load(); entry != 0 && child_of(entry) == child) {
                return true;
            }
        }
        return false;
    }

    // Calls `visit` with each keeper and its orders.
    template <class Visit>
    void for_each_keeper(Visit visit) const noexcept
    {
        for (const auto& slot : slots_) {
            const std::uint64_t entry = slot.load();
            if (const int orders = static_cast<int>(entry & 0xFFFF'FFFFU); entry != 0 && orders >= 0) {
                visit(child_of(entry), orders);
            }
        }
    }

private:
    static std::uint64_t pack(pid_t child, int orders) noexcept
    {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(child)) << 32)
               | static_cast<std::uint32_t>(orders);
    }
    static pid_t child_of(std::uint64_t entry) noexcept { return static_cast<pid_t>(entry >> 32); }

    std::array<std::atomic<std::uint64_t>, 1024> slots_{};
};

ChildRecord children;

// How long the ending waits at most for the keepers to have ended what they
// hold.
constexpr long give_up_after_ms = 3000;

// Whether `keeper`, a child of this process, has exited (or was reaped
// already); it is left for its owner to reap.
bool has_exited(pid_t keeper) noexcept
{
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
            return info.si_pid == keeper;
        }
        if (errno != EINTR) {
            return true;
        }
    }
}

// The children of this process that it has not reaped, from the lists the
// kernel keeps per thread of this process.
std::vector<pid_t> own_children()
{
    std::vector<pid_t> children;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return children;
    }
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.') {
            continue;
        }
        const auto text = read_file(std::string("/proc/self/task/") + task->d_name + "/children");
        if (!text) {
            continue;
        }
        const char* at = text->c_str();
        for (;;) {
            char* end = nullptr;
            const long pid = std::strtol(at, &end, 10);
            if (end == at) {
                break;
            }
            children.push_back(static_cast<pid_t>(pid));
            at = end;
        }
    }
    ::closedir(tasks);
    return children;
}

// Reaps every child that has ended and is neither a keeper nor a detached
// process, whose owners reap them.
void reap_strays()
{
    const std::lock_guard hold(children_lock());
    for (const pid_t child : own_children()) {
        if (children.contains(child)) {
            continue;
        }
        while (::waitpid(child, nullptr, WNOHANG) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

void record_job(pid_t keeper, int orders) noexcept
{
    children.add(keeper, orders);
}

void forget_job(pid_t keeper) noexcept
{
    children.remove(keeper);
}

void end_all_jobs() noexcept
{
    const int saved_errno = errno;
    children.for_each_keeper([](pid_t keeper, int orders) { order_end(keeper, orders); });
    for (long waited_ms = 0; waited_ms < give_up_after_ms; ++waited_ms) {
        bool all_ended = true;
        children.for_each_keeper([&all_ended](pid_t keeper, int) { all_ended = all_ended && has_exited(keeper); });
        if (all_ended) {
            break;
        }
        const timespec millisecond{0, 1'000'000};
        ::nanosleep(&millisecond, nullptr);
    }
    errno = saved_errno;
}

std::mutex& children_lock()
{
    static std::mutex lock;
    return lock;
}

void record_detached(pid_t pid) noexcept
{
    children.add(pid, -1);
}

void forget_detached(pid_t pid) noexcept
{
    children.remove(pid);
}

std::expected<void, OsError> reap_orphans_if_init()
{
    if (::getpid() != 1) {
        return {};
    }
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    // Blocked before any other thread starts, so every thread inherits it
    // and the one below is the only taker. What is started here gets an
    // empty mask before its program runs.
    ::pthread_sigmask(SIG_BLOCK, &child_ended, nullptr);
    try {
        std::thread([child_ended] {
            for (;;) {
                int signal = 0;
                if (::sigwait(&child_ended, &signal) == 0) {
                    reap_strays();
                }
            }
        }).detach();
    } catch (const std::system_error& error) {
        return std::unexpected(os_error(error.code().value()));
    }
    return {};
}

}  // namespace platform::process
