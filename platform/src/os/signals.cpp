#include "os/signals.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstring>
#include <mutex>

#include <pthread.h>
#include <unistd.h>

#include "process/jobs.hpp"

namespace platform {
namespace {

// Lock-free atomics with static storage: the only state a signal handler may
// touch.
std::atomic<bool> interrupted_flag{false};
std::atomic<std::uint64_t> handled_events{0};

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Holds taken and not yet released, and whether the process has begun to
// end. Each side writes its own before it reads the other's, so a hold and
// an ending that meet are always seen by one of the two.
std::atomic<int> signal_holds{0};
std::atomic<bool> ending{false};

static_assert(std::atomic<int>::is_always_lock_free);

// Long enough for any whole-file write of this program on a sound disk.
constexpr int hold_wait_limit_ms = 5000;

// The events 0, 1, 2, 5 and 6 as bits.
constexpr std::uint32_t handled_mask = 0x67;

ConsoleEvent event_of(int signal)
{
    switch (signal) {
        case SIGQUIT:
            return ConsoleEvent::ctrl_break;
        case SIGHUP:
            return ConsoleEvent::close;
        case SIGTERM:
            return ConsoleEvent::shutdown;
        default:
            return ConsoleEvent::ctrl_c;
    }
}

extern "C" void on_console_signal(int signal)
{
    const int saved = errno;
    console_event(static_cast<std::uint32_t>(event_of(signal)));
    errno = saved;
}

void ignore_signal(int signal)
{
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

}  // namespace

void ignore_sigpipe()
{
    static std::once_flag once;
    std::call_once(once, [] { ignore_signal(SIGPIPE); });
}

void ignore_sigxfsz()
{
    static std::once_flag once;
    std::call_once(once, [] { ignore_signal(SIGXFSZ); });
}

bool console_event(std::uint32_t event)
{
    if (event > 6 || ((handled_mask >> event) & 1U) == 0) {
        return false;
    }
    interrupted_flag.exchange(true);
    if (handled_events.fetch_add(1) == 0) {
        return true;
    }
    // A second interrupt means the user will not wait for the wind-down.
    // Nothing of the run is finished; the programs it started, with what
    // they left behind, are ended first, since they would outlive this
    // process.
    wait_for_signal_holds();
    process::end_all_jobs();
    ::_exit(interrupt_exit_code);
}

std::expected<void, OsError> install_interrupt_handler()
{
    struct sigaction action {};
    action.sa_handler = on_console_signal;
    sigemptyset(&action.sa_mask);
    // Restarted calls keep the blocking reads and waits of other threads
    // from failing with EINTR when an interrupt only asks the run to stop.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            return std::unexpected(os_error(errno));
        }
    }
    return {};
}

bool interrupted()
{
    return interrupted_flag.load();
}

std::uint64_t interrupt_count()
{
    return handled_events.load();
}

SignalHold::SignalHold() noexcept
{
    sigset_t ending_signals;
    sigemptyset(&ending_signals);
    for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
        sigaddset(&ending_signals, signal);
    }
    // A handler that ran on this thread while it holds would wait for
    // itself: the signals go to another thread, or wait for the release.
    ::pthread_sigmask(SIG_BLOCK, &ending_signals, &previous_);
    signal_holds.fetch_add(1);
    if (ending.load()) {
        signal_holds.fetch_sub(1);
        return;
    }
    taken_ = true;
}

SignalHold::~SignalHold()
{
    if (taken_) {
        signal_holds.fetch_sub(1);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void wait_for_signal_holds() noexcept
{
    ending.store(true);
    for (int waited_ms = 0; signal_holds.load() > 0 && waited_ms < hold_wait_limit_ms; ++waited_ms) {
        const timespec millisecond{0, 1'000'000};
        ::nanosleep(&millisecond, nullptr);
    }
}

std::string signal_name(int signal)
{
    if (const char* name = ::sigabbrev_np(signal)) {
        return std::string("SIG") + name;
    }
    return "signal " + std::to_string(signal);
}

}  // namespace platform
