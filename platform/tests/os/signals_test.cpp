// The interrupt state lives for the whole process and never clears, so every
// case runs in a forked child and reports through its exit code.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <functional>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"

#include "forked_child.hpp"
#include "os/signals.hpp"
#include "process/live_groups.hpp"

namespace {

void nap()
{
    const timespec millisecond{0, 1'000'000};
    ::nanosleep(&millisecond, nullptr);
}

TEST(WriteSignals, AFileGrownPastTheSizeLimitFailsTheWriteInsteadOfEndingTheProcess)
{
    const test_support::ScratchDir dir;
    const std::string path = (dir.path() / "grown").string();
    const int status = wait_status_of([&path] {
        platform::ignore_sigxfsz();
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

// True when a process of group `pgid` still exists (a zombie counts until
// its parent reaps it).
bool group_exists(pid_t pgid)
{
    return ::kill(-pgid, 0) == 0 || errno != ESRCH;
}

TEST(ConsoleEvents, ASecondInterruptEndsTheProcessWith130AndItsChildrensGroups)
{
    // The grandchild is orphaned when its parent ends; as subreaper this
    // process gets it back and reaps it, so its group can be seen to go.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int to_parent[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(to_parent[0]);
        if (!platform::install_interrupt_handler()) {
            ::_exit(1);
        }
        // A child in a group of its own, recorded as a harness child would be.
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::setpgid(0, 0);
            for (;;) {
                ::pause();
            }
        }
        ::setpgid(grandchild, grandchild);
        platform::process::record_live_group(grandchild);
        [[maybe_unused]] auto sent = ::write(to_parent[1], &grandchild, sizeof grandchild);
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
    pid_t grandchild = 0;
    ASSERT_EQ(::read(to_parent[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ASSERT_EQ(read_byte(to_parent[0]), 'r');
    ::kill(pid, SIGINT);
    EXPECT_EQ(read_byte(to_parent[0]), '1') << "the first interrupt must let the process go on";
    ::kill(pid, SIGINT);
    const int status = wait_status(pid);
    ::close(to_parent[0]);
    EXPECT_TRUE(exited_with(status, platform::interrupt_exit_code));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (group_exists(grandchild) && std::chrono::steady_clock::now() < give_up) {
        while (::waitpid(-grandchild, nullptr, WNOHANG) > 0) {
        }
        nap();
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    if (group_exists(grandchild)) {
        ::kill(-grandchild, SIGKILL);
        ADD_FAILURE() << "the recorded child group outlived the process";
    }
}

}  // namespace
