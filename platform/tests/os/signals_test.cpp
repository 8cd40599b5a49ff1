// The interrupt state lives for the whole process and never clears, so every
// case runs in a forked child and reports through its exit code.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"

#include "forked_child.hpp"
#include "os/signals.hpp"
#include "process/child.hpp"

namespace {

// Sleeps for about a millisecond. A handled signal cuts nanosleep short and the rest is not slept,
// so a loop around this sees a new interrupt at once.
void nap()
{
    const timespec millisecond{0, 1'000'000};
    ::nanosleep(&millisecond, nullptr);
}

TEST(WriteSignals, AFileGrownPastTheSizeLimitFailsTheWriteInsteadOfEndingTheProcess)
{
    const test_support::ScratchDir dir;
    const std::string path = (dir.path() / "grown").string();
    // Both the ignored signal and the lowered limit stay in the child, so the test program keeps
    // its own.
    const int status = wait_status_of([&path] {
        platform::ignore_sigxfsz();
        // Soft and hard limit are both 1024 bytes. The 2048-byte buffer thus gets 1024 bytes in,
        // which leaves the offset at the limit, and the second write has no room for even one
        // byte.
        const rlimit one_block{1024, 1024};
        if (::setrlimit(RLIMIT_FSIZE, &one_block) != 0) {
            return 1;
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            return 2;
        }
        static const char bytes[2048] = {};
        // The first write stops at the limit; the next one is refused.
        const bool limited = ::write(fd, bytes, sizeof bytes) == 1024;
        const bool refused = ::write(fd, bytes, sizeof bytes) < 0 && errno == EFBIG;
        ::close(fd);
        return limited && refused ? 0 : 3;
    });
    EXPECT_TRUE(exited_with(status, 0));
}

// Once the process has begun to end, work that must not be cut short is
// not started; a hold taken before is released as usual.
TEST(SignalHold, NoHoldIsTakenOnceTheEndingHasBegun)
{
    const int status = wait_status_of([] {
        // Stays held until the lambda returns, so the inner hold is taken while this one is still
        // out: holds must nest.
        const platform::SignalHold before;
        if (!before.taken()) {
            return 1;
        }
        {
            const platform::SignalHold nested;
            if (!nested.taken()) {
                return 2;
            }
        }
        return 0;
    });
    EXPECT_TRUE(exited_with(status, 0));
    // A child of its own, because an ending once begun would refuse the holds the first child
    // expects.
    const int ending = wait_status_of([] {
        platform::wait_for_signal_holds();
        const platform::SignalHold after;
        return after.taken() ? 1 : 0;
    });
    EXPECT_TRUE(exited_with(ending, 0));
}

TEST(ConsoleEvents, UnhandledEventsAreLeftToTheNextHandlerAndChangeNothing)
{
    const int status = wait_status_of([] {
        // All the values go through one child: the state never clears, so a change made by any of
        // them still shows in the check after the loop.
        for (std::uint32_t event : {3U, 4U, 7U, 31U, 32U, 0xFFFFFFFFU}) {
            if (platform::console_event(event)) {
                return 1;
            }
        }
        return platform::interrupted() || platform::interrupt_count() != 0 ? 2 : 0;
    });
    EXPECT_TRUE(exited_with(status, 0));
}

TEST(ConsoleEvents, TheFirstHandledEventOnlySetsTheFlag)
{
    for (auto event : {platform::ConsoleEvent::ctrl_c, platform::ConsoleEvent::ctrl_break,
                       platform::ConsoleEvent::close, platform::ConsoleEvent::logoff,
                       platform::ConsoleEvent::shutdown}) {
        // A fresh child for each event keeps the count at exactly 1; in a shared one the second
        // event would count as a second interrupt.
        const int status = wait_status_of([event] {
            if (!platform::console_event(static_cast<std::uint32_t>(event))) {
                return 1;
            }
            return platform::interrupted() && platform::interrupt_count() == 1 ? 0 : 2;
        });
        EXPECT_TRUE(exited_with(status, 0)) << "event " << static_cast<int>(event);
    }
}

TEST(ConsoleEvents, EachStopSignalStandsForAConsoleEvent)
{
    for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
        const int status = wait_status_of([signal] {
            if (!platform::install_interrupt_handler()) {
                return 1;
            }
            ::raise(signal);
            // No wait is needed: raise returns only after the handler has run in this thread.
            return platform::interrupted() && platform::interrupt_count() == 1 ? 0 : 2;
        });
        EXPECT_TRUE(exited_with(status, 0)) << "signal " << signal;
    }
}

TEST(ConsoleEvents, ASecondInterruptEndsTheProcessWith130AndWhatItStarted)
{
    int to_parent[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    // Forked by hand, since the parent has to send signals while the child is still running.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(to_parent[0]);
        if (!platform::install_interrupt_handler()) {
            ::_exit(1);
        }
        // A harness child that leaves a daemon behind in a session of its own.
        auto child = platform::process::Child::spawn(platform::process::Command{
            .program = "/bin/sh", .args = {"-c", "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!; sleep 300"}});
        if (!child) {
            ::_exit(1);
        }
        // The shell prints the pid of its background job, the process in the other session, which
        // the parent could not learn otherwise.
        const auto line = child->read_line(platform::process::Stream::out);
        const pid_t pids[] = {child->pid(), line.status == platform::process::LineStatus::line
                                                ? static_cast<pid_t>(std::stoi(line.line.bytes))
                                                : 0};
        // Sent only once the handler is installed and both processes run, so the parent's first
        // SIGINT cannot come too early.
        [[maybe_unused]] auto sent = ::write(to_parent[1], pids, sizeof pids);
        while (!platform::interrupted()) {
            nap();
        }
        // Tells the parent that the first interrupt was seen. Two SIGINTs pending together would
        // merge into one, so the second must wait for this byte.
        [[maybe_unused]] auto first = ::write(to_parent[1], "1", 1);
        // At least a minute of naps unless signals shorten them; running out ends in exit code 2,
        // not a hang.
        for (int i = 0; i < 60'000; ++i) {
            nap();  // only the second interrupt may end this
        }
        ::_exit(2);
    }
    ::close(to_parent[1]);
    pid_t pids[2] = {};
    ASSERT_EQ(::read(to_parent[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
    ::kill(pid, SIGINT);
    EXPECT_EQ(read_byte(to_parent[0]), '1') << "the first interrupt must let the process go on";
    ::kill(pid, SIGINT);
    const int status = wait_status(pid);
    ::close(to_parent[0]);
    EXPECT_TRUE(exited_with(status, platform::interrupt_exit_code));
    // Ended before the process was: nothing to wait for.
    for (const pid_t started : pids) {
        // A pid of 0 means no line was read, and kill with 0 would reach the test's own process
        // group.
        ASSERT_GT(started, 0);
        // Signal 0 only asks whether the pid exists, which holds for an ended process until it is
        // reaped.
        if (::kill(started, 0) == 0) {
            ::kill(started, SIGKILL);
            ADD_FAILURE() << started << " outlived the process that started it";
        }
    }
}

}  // namespace
