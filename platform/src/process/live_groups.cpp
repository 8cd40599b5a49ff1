#include "process/live_groups.hpp"

#include <array>
#include <atomic>
#include <csignal>

namespace platform::process {
namespace {

// More children than a run ever has at once: a panel of judges, each with
// one child, and a worker.
constexpr std::size_t capacity = 1024;

// 0 marks a free slot; process group ids are always positive.
std::array<std::atomic<pid_t>, capacity> live_groups{};

static_assert(std::atomic<pid_t>::is_always_lock_free,
              "the record is read from a signal handler");

void end_by_signal(int signal)
{
    kill_live_groups();
    // Restore the default action and deliver the signal again, so the
    // process ends exactly as it would have without this handler.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    sigset_t pending;
    sigemptyset(&pending);
    sigaddset(&pending, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &pending, nullptr);
    ::raise(signal);
}

}  // namespace

void record_live_group(pid_t pgid) noexcept
{
    for (auto& slot : live_groups) {
        pid_t free = 0;
        if (slot.compare_exchange_strong(free, pgid)) {
            return;
        }
    }
}

void forget_live_group(pid_t pgid) noexcept
{
    for (auto& slot : live_groups) {
        pid_t recorded = pgid;
        if (slot.compare_exchange_strong(recorded, 0)) {
            return;
        }
    }
}

void kill_live_groups() noexcept
{
    for (auto& slot : live_groups) {
        const pid_t pgid = slot.load();
        if (pgid > 0) {
            ::kill(-pgid, SIGKILL);
        }
    }
}

void end_children_with_process() noexcept
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = end_by_signal;
        sigemptyset(&action.sa_mask);
        // One handler at a time: a second signal waits until the first one
        // has ended the process.
        sigaddset(&action.sa_mask, SIGINT);
        sigaddset(&action.sa_mask, SIGTERM);
        sigaddset(&action.sa_mask, SIGHUP);
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace platform::process
