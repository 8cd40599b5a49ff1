// Signal handlers and the wind-down last for the whole process, so every
// case runs in a forked child and is judged by how that child ended.
#include <cerrno>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"

#include "forked_child.hpp"
#include "os/signals.hpp"
#include "process/child.hpp"
#include "process/wind_down.hpp"

namespace {

using platform::process::clear_wind_down;
using platform::process::end_children_with_process;
using platform::process::set_wind_down;
using platform::process::stop_if_winding_down;

// Waits in the child for a signal to end it; exits with 3 when none does.
[[noreturn]] void linger()
{
    for (int i = 0; i < 30'000; ++i) {
        const timespec millisecond{0, 1'000'000};
        ::nanosleep(&millisecond, nullptr);
    }
    ::_exit(3);
}

struct Pipe {
    int ends[2]{-1, -1};
    Pipe() { EXPECT_EQ(::pipe(ends), 0); }
    ~Pipe()
    {
        for (int end : ends) {
            if (end >= 0) {
                ::close(end);
            }
        }
    }
    void close_writer()
    {
        ::close(ends[1]);
        ends[1] = -1;
    }
};

enum class Registration { none, kept, cleared_before, cleared_after };

struct SignalCase {
    std::string name;
    int signal;
    Registration registration;
    bool action_runs;
};

void PrintTo(const SignalCase& row, std::ostream* out)
{
    *out << row.name;
}

class WindDownSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(WindDownSignals, TheActionRunsAtMostOnceAndTheProcessStillEndsByTheSignal)
{
    const SignalCase& row = GetParam();
    Pipe record;
    const int status = wait_status_of([&]() -> int {
        end_children_with_process();
        if (row.registration != Registration::none) {
            const int out = record.ends[1];
            set_wind_down([out](int signal) {
                const char number = static_cast<char>(signal);
                [[maybe_unused]] auto written = ::write(out, &number, 1);
            });
        }
        if (row.registration == Registration::cleared_before) {
            clear_wind_down();
        }
        ::raise(row.signal);
        if (row.registration == Registration::cleared_after) {
            // Clearing after the signal came must finish the wind-down,
            // whichever thread gets there first, and never return.
            clear_wind_down();
            ::_exit(4);
        }
        linger();
    });
    record.close_writer();
    EXPECT_TRUE(ended_by(status, row.signal));
    char numbers[4]{};
    const ssize_t got = ::read(record.ends[0], numbers, sizeof numbers);
    if (row.action_runs) {
        ASSERT_EQ(got, 1) << "the action must run exactly once";
        EXPECT_EQ(numbers[0], row.signal) << "the action is told which signal came";
    } else {
        EXPECT_EQ(got, 0) << "no action may run";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindDownSignals,
    ::testing::Values(SignalCase{"InterruptWithAction", SIGINT, Registration::kept, true},
                      SignalCase{"TerminateWithAction", SIGTERM, Registration::kept, true},
                      SignalCase{"HangupWithAction", SIGHUP, Registration::kept, true},
                      SignalCase{"BreakWithAction", SIGQUIT, Registration::kept, true},
                      SignalCase{"BreakWithoutAction", SIGQUIT, Registration::none, false},
                      SignalCase{"InterruptWithoutAction", SIGINT, Registration::none, false},
                      SignalCase{"InterruptAfterClearing", SIGINT, Registration::cleared_before, false},
                      SignalCase{"ClearingAfterInterrupt", SIGINT, Registration::cleared_after, true},
                      SignalCase{"ClearingAfterTerminate", SIGTERM, Registration::cleared_after, true}),
    [](const auto& info) { return info.param.name; });

// Everything the pipe holds once every writer has gone.
std::string drain(int fd)
{
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// Bytes that reach the wind-down's pipe from outside its handler (a report
// written into it by mistake begins with `{`) are never taken for a
// signal: the first real one is the one the action hears of and the
// process ends by. Every pipe the wind-down opened for writing gets them.
TEST(WindDown, AByteThatIsNoHandledSignalIsNeverTakenForOne)
{
    Pipe record;
    const int status = wait_status_of([&]() -> int {
        constexpr int highest = 1024;
        bool open_before[highest] = {};
        for (int fd = 0; fd < highest; ++fd) {
            open_before[fd] = ::fcntl(fd, F_GETFD) != -1;
        }
        end_children_with_process();
        const int out = record.ends[1];
        set_wind_down([out](int signal) {
            const char number = static_cast<char>(signal);
            [[maybe_unused]] auto written = ::write(out, &number, 1);
        });
        const char strays[] = {'{', '\xe2', 0, SIGKILL, SIGUSR1, SIGSTOP};
        for (int fd = 0; fd < highest; ++fd) {
            struct stat status {};
            if (!open_before[fd] && ::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode) &&
                (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
                [[maybe_unused]] auto written = ::write(fd, strays, sizeof strays);
            }
        }
        ::raise(SIGTERM);
        linger();
    });
    record.close_writer();
    EXPECT_TRUE(ended_by(status, SIGTERM));
    EXPECT_EQ(drain(record.ends[0]), std::string(1, SIGTERM)) << "the action hears of the signal alone";
}

// Ctrl-Break ends the process by its signal, as a user's Ctrl-\ does, but a
// wound-down process is no crash: it leaves no core dump, even where core
// dumps are enabled.
TEST(WindDown, ABreakLeavesNoCoreDump)
{
    const test_support::ScratchDir dir;
    const std::string folder = dir.path().string();
    for (const bool with_action : {false, true}) {
        SCOPED_TRACE(with_action ? "with an action" : "without an action");
        const int status = wait_status_of([&]() -> int {
            if (::chdir(folder.c_str()) != 0) {
                return 5;
            }
            rlimit core{};
            ::getrlimit(RLIMIT_CORE, &core);
            core.rlim_cur = core.rlim_max;
            ::setrlimit(RLIMIT_CORE, &core);
            end_children_with_process();
            if (with_action) {
                set_wind_down([](int) {});
            }
            ::raise(SIGQUIT);
            linger();
        });
        EXPECT_TRUE(ended_by(status, SIGQUIT));
        EXPECT_FALSE(WIFSIGNALED(status) && WCOREDUMP(status)) << "a core was dumped";
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "something was left in the working folder";
    }
}

// Once a signal has come, the process has nothing more to say: what it
// would still write to standard output or error goes nowhere, while the
// wind-down's action runs and after.
TEST(WindDown, NothingReachesTheStandardStreamsOnceASignalHasCome)
{
    for (const int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        Pipe shown;
        Pipe written;
        const int status = wait_status_of([&]() -> int {
            ::dup2(shown.ends[1], STDOUT_FILENO);
            ::dup2(shown.ends[1], STDERR_FILENO);
            end_children_with_process();
            // The action lasts until the process has written what it would.
            const int wait_for = written.ends[0];
            set_wind_down([wait_for](int) {
                char byte = 0;
                [[maybe_unused]] auto got = ::read(wait_for, &byte, 1);
            });
            [[maybe_unused]] auto said = ::write(STDOUT_FILENO, "before\n", 7);
            ::raise(signal);
            said = ::write(STDOUT_FILENO, "after\n", 6);
            said = ::write(STDERR_FILENO, "after\n", 6);
            said = ::write(written.ends[1], "w", 1);
            linger();
        });
        shown.close_writer();
        EXPECT_TRUE(ended_by(status, signal));
        EXPECT_EQ(drain(shown.ends[0]), "before\n");
    }
}

// A run whose outcome comes in after the signal (its children ended by the
// wind-down) does not go on to report it: the process ends by the signal.
TEST(WindDown, ARunStopsBeforeReportingOnceASignalHasCome)
{
    Pipe record;
    const int status = wait_status_of([&]() -> int {
        end_children_with_process();
        const int out = record.ends[1];
        set_wind_down([out](int) { [[maybe_unused]] auto written = ::write(out, "a", 1); });
        // Without a signal there is nothing to stop for.
        stop_if_winding_down();
        ::raise(SIGHUP);
        stop_if_winding_down();
        [[maybe_unused]] auto reported = ::write(out, "r", 1);
        return 4;
    });
    record.close_writer();
    EXPECT_TRUE(ended_by(status, SIGHUP));
    EXPECT_EQ(drain(record.ends[0]), "a") << "the action runs once, and nothing is reported after the signal";
}

// Two signals back to back, as two Ctrl-C or a supervisor's repeated
// SIGTERM send them: the second comes while the first's action is still
// leaving its word, and must not cut it short.
TEST(WindDown, ASecondSignalLetsARunningActionFinish)
{
    for (const int second : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(second);
        Pipe record;
        const int status = wait_status_of([&]() -> int {
            end_children_with_process();
            const int out = record.ends[1];
            set_wind_down([out](int) {
                // Longer than ending the process at once takes, shorter
                // than the grace a later signal gives.
                const timespec while_writing{0, 300'000'000};
                ::nanosleep(&while_writing, nullptr);
                [[maybe_unused]] auto written = ::write(out, "done", 4);
            });
            ::kill(::getpid(), SIGINT);
            ::kill(::getpid(), second);
            linger();
        });
        record.close_writer();
        EXPECT_TRUE(ended_by(status, SIGINT)) << "the first signal ends the process once the action is done";
        char text[8]{};
        EXPECT_EQ(::read(record.ends[0], text, sizeof text), 4) << "the action must finish";
    }
}

// A process that has begun ending starts no child: the wind-down kills the
// children it knows once the writes under way are done, and one started
// after that would outlive the process.
TEST(WindDown, NoChildStartsOnceTheEndingHasBegun)
{
    Pipe record;
    const int status = wait_status_of([&]() -> int {
        end_children_with_process();
        set_wind_down([](int) {});
        {
            // A write under way keeps the ending at its last step, after
            // the action and before the children are killed.
            const platform::SignalHold writing;
            ::kill(::getpid(), SIGTERM);
            // The ending has begun once a new hold is no longer taken.
            for (int i = 0; i < 20'000 && platform::SignalHold().taken(); ++i) {
                const timespec millisecond{0, 1'000'000};
                ::nanosleep(&millisecond, nullptr);
            }
            const auto child = platform::process::Child::spawn(
                platform::process::Command{.program = "/bin/sh", .args = {"-c", "sleep 30"}});
            [[maybe_unused]] auto written = ::write(record.ends[1], child ? "started" : "refused", 7);
        }
        linger();
    });
    record.close_writer();
    EXPECT_TRUE(ended_by(status, SIGTERM));
    EXPECT_EQ(drain(record.ends[0]), "refused");
}

// A stuck action must not keep the process alive against a second signal.
TEST(WindDown, ASecondSignalEndsTheProcessWhileTheActionStillRuns)
{
    Pipe started;
    const pid_t pid = ::fork();
    if (pid == 0) {
        end_children_with_process();
        const int out = started.ends[1];
        set_wind_down([out](int) {
            [[maybe_unused]] auto written = ::write(out, "w", 1);
            for (;;) {
                ::pause();
            }
        });
        ::raise(SIGINT);
        linger();
    }
    started.close_writer();
    ASSERT_EQ(read_byte(started.ends[0]), 'w') << "the first signal must start the action";
    ::kill(pid, SIGINT);
    const int status = wait_status(pid);
    EXPECT_TRUE(ended_by(status, SIGINT));
}

}  // namespace
