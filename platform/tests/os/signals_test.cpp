// The interrupt state lives for the whole process and never clears, so every
// case runs in a forked child and reports through its exit code.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <functional>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "os/signals.hpp"

namespace {

// Forks, runs `body` in the child and ends it with what `body` returns;
// the parent gets the child's wait status. `body` may only make
// async-signal-safe calls: other threads of the test may hold locks.
int wait_status_of(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

::testing::AssertionResult exited_with(int status, int code)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == code) {
        return ::testing::AssertionSuccess();
    }
    if (WIFSIGNALED(status)) {
        return ::testing::AssertionFailure() << "ended by signal " << WTERMSIG(status);
    }
    return ::testing::AssertionFailure() << "exit code " << WEXITSTATUS(status) << ", expected " << code;
}

void nap()
{
    const timespec millisecond{0, 1'000'000};
    ::nanosleep(&millisecond, nullptr);
}

// Reads one byte from `fd`, waiting at most 30 s; -1 when none came.
int read_byte(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 30'000) != 1) {
        return -1;
    }
    char byte = 0;
    return ::read(fd, &byte, 1) == 1 ? byte : -1;
}

TEST(ConsoleEvents, UnhandledEventsAreLeftToTheNextHandlerAndChangeNothing)
{
    const int status = wait_status_of([] {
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
            return platform::interrupted() && platform::interrupt_count() == 1 ? 0 : 2;
        });
        EXPECT_TRUE(exited_with(status, 0)) << "signal " << signal;
    }
}

TEST(ConsoleEvents, ASecondInterruptEndsTheProcessWith130)
{
    int to_parent[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(to_parent[0]);
        if (!platform::install_interrupt_handler()) {
            ::_exit(1);
        }
        [[maybe_unused]] auto ready = ::write(to_parent[1], "r", 1);
        while (!platform::interrupted()) {
            nap();
        }
        [[maybe_unused]] auto first = ::write(to_parent[1], "1", 1);
        for (int i = 0; i < 60'000; ++i) {
            nap();  // only the second interrupt may end this
        }
        ::_exit(2);
    }
    ::close(to_parent[1]);
    ASSERT_EQ(read_byte(to_parent[0]), 'r');
    ::kill(pid, SIGINT);
    EXPECT_EQ(read_byte(to_parent[0]), '1') << "the first interrupt must let the process go on";
    ::kill(pid, SIGINT);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(to_parent[0]);
    EXPECT_TRUE(exited_with(status, platform::interrupt_exit_code));
}

}  // namespace
