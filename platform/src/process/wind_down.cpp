#include "process/wind_down.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "os/signals.hpp"
#include "process/jobs.hpp"

namespace platform::process {
namespace {

// The signals that end the process after its wind-down: Ctrl-C, Ctrl-Break,
// the closed terminal and the shutdown.
constexpr int fatal_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

bool is_fatal(int signal)
{
    return std::find(std::begin(fatal_signals), std::end(fatal_signals), signal) != std::end(fatal_signals);
}

// /dev/null, opened for writing while the handlers are installed, so that
// a handler can silence the standard streams without opening anything.
std::atomic<int> null_output{-1};

// From the first signal on, the run has nothing more to say: the journal's
// failure record is the account of its end. What the run still writes to
// standard output or error would be what the wind-down did to it (its
// providers dying under SIGKILL) told as the run's own failure, so both
// streams go to /dev/null. Async-signal-safe.
void silence_standard_streams()
{
    const int null = null_output.load();
    if (null < 0) {
        return;
    }
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
}

void end_by_signal(int signal)
{
    silence_standard_streams();
    // A whole-file write under way finishes first, and none starts after:
    // ended halfway, it would leave its temporary behind.
    wait_for_signal_holds();
    end_all_jobs();
    // A wound-down process is no crash to look into: SIGQUIT's default
    // action would leave a core dump wherever core dumps are enabled. A
    // process that may not be dumped still ends by the signal.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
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
    // Still here: the kernel spares a namespace's first process the default
    // actions, so a container's PID 1 ends as a shell reports a signal.
    ::_exit(128 + signal);
}

// The wind-down: the handler writes the signal's number to this pipe and
// the reader thread takes it from there. Both ends are close-on-exec, and
// the handler's end never blocks.
std::atomic<int> signal_reader{-1};
std::atomic<int> signal_writer{-1};

// Set while an action is registered and the reader thread reads.
std::atomic<bool> armed{false};

// Set while the reader thread reads and so can take a later signal too.
std::atomic<bool> reading{false};

// The first fatal signal taken, 0 before any. The handler sets it before
// it reads `armed` and clear_wind_down clears `armed` before it reads this,
// so a signal that meets a clearing is always seen by one of the two.
std::atomic<int> caught{0};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the wind-down state is read from a signal handler");

// How long a later signal lets a wind-down's action go on before it ends the
// process all the same. The action only leaves word of the end, which takes
// milliseconds; this bounds the wait when that word cannot be written (a
// stalled file system), so that a second Ctrl-C still ends the process.
constexpr auto later_signal_grace = std::chrono::seconds(2);

// Held while the action is replaced or runs; whoever finishes the wind-down
// keeps it until the process has ended.
std::mutex wind_down_lock;
std::function<void(int signal)> wind_down_action;
std::once_flag reader_started;

bool hand_over(int signal)
{
    const char number = static_cast<char>(signal);
    return ::write(signal_writer.load(), &number, 1) == 1;
}

void on_fatal_signal(int signal)
{
    const int saved_errno = errno;
    int none = 0;
    const bool first = caught.compare_exchange_strong(none, signal);
    silence_standard_streams();
    // The children live until the action has run: killed now, the run
    // would see them die and report that first, before the action could say
    // why. A later signal must not cut the action short either: it goes to
    // the reader thread as well (see read_signals). The handler itself never
    // waits, since the thread it interrupted may hold what the action needs:
    // a lock, a thread that writes for it, or the reader thread itself.
    if ((first ? armed.load() : reading.load()) && hand_over(signal)) {
        errno = saved_errno;
        return;
    }
    end_by_signal(signal);
}

// Runs the action, if any is still there, ends the children and then the
// process by `signal`. Called with `wind_down_lock` held; does not return.
[[noreturn]] void finish_wind_down(int signal)
{
    auto action = std::exchange(wind_down_action, nullptr);
    if (action) {
        try {
            action(signal);
        } catch (...) {
            // The process ends by the signal all the same.
        }
    }
    end_by_signal(signal);
    ::_exit(128 + signal);
}

// Runs the wind-down of the first signal on a thread of its own, so that
// the reader thread stays free to take a later one.
void start_wind_down(int signal)
{
    try {
        std::thread([signal] {
            std::unique_lock hold(wind_down_lock);
            finish_wind_down(signal);
        }).detach();
    } catch (const std::system_error&) {
        // Without that thread the action runs here, where no later signal
        // can reach it: those end the process at once again.
        reading.store(false);
        std::unique_lock hold(wind_down_lock);
        finish_wind_down(signal);
    }
}

// Takes the first signal's number and starts its wind-down, which ends the
// process once the action has run. A later signal means the user will not
// wait for the wind-down, but ending at once could lose the word the action
// is about to leave, the very end a watcher waits for: so the action gets a
// short grace, and the process ends when it is done or when the grace is
// over, whichever comes first.
void read_signals()
{
    bool winding_down = false;
    for (;;) {
        char number = 0;
        const ssize_t got = ::read(signal_reader.load(), &number, 1);
        // Only the handler writes here: the pipe's ends are close-on-exec,
        // and a name of one of the process's descriptors is written only
        // when the process was started with it, which it never was with
        // these. Still, a byte that is not one of the handled signals is
        // dropped: taken for a signal number, a stray byte (a report's `{`)
        // would end the process with 128 + that byte and nothing said.
        if (got == 1 && !is_fatal(number)) {
            continue;
        }
        if (got == 1 && !winding_down) {
            winding_down = true;
            start_wind_down(number);
            continue;
        }
        if (got == 1) {
            std::this_thread::sleep_for(later_signal_grace);
            end_by_signal(number);
            ::_exit(128 + number);
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Nothing more can be handed over: signals end the process at once.
        armed.store(false);
        reading.store(false);
        return;
    }
}

}  // namespace

void end_children_with_process() noexcept
{
    if (signal_writer.load() < 0) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
            signal_reader.store(ends[0]);
            signal_writer.store(ends[1]);
        }
    }
    if (null_output.load() < 0) {
        null_output.store(::open("/dev/null", O_WRONLY | O_NOCTTY | O_CLOEXEC));
    }
    for (const int signal : fatal_signals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        // One handler at a time: a second signal waits until the first one
        // has handed itself over or ended the process.
        for (const int blocked : fatal_signals) {
            sigaddset(&action.sa_mask, blocked);
        }
        ::sigaction(signal, &action, nullptr);
    }
}

void set_wind_down(std::function<void(int signal)> action)
{
    std::unique_lock hold(wind_down_lock);
    wind_down_action = std::move(action);
    if (!wind_down_action || signal_reader.load() < 0) {
        armed.store(false);
        return;
    }
    try {
        std::call_once(reader_started, [] {
            // Set before the thread runs, since it clears this when it stops.
            reading.store(true);
            std::thread(read_signals).detach();
        });
    } catch (const std::system_error&) {
        // Without the thread the handlers end the process at once, as
        // they do with no action; a later call tries again.
        reading.store(false);
    }
    armed.store(reading.load());
}

void stop_if_winding_down()
{
    const int signal = caught.load();
    if (signal == 0) {
        return;
    }
    // The wind-down's thread holds the lock until the process has ended;
    // when it has not started yet, the wind-down is finished here.
    std::unique_lock hold(wind_down_lock);
    finish_wind_down(signal);
}

void clear_wind_down()
{
    armed.store(false);
    std::unique_lock hold(wind_down_lock);
    if (const int signal = caught.load(); signal != 0) {
        finish_wind_down(signal);
    }
    wind_down_action = nullptr;
}

}  // namespace platform::process
