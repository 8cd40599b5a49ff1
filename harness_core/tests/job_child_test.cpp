/*
 * Starts small shell scripts as child processes, each in a process group of its own, and checks
 * how they are waited for, read from and killed. The usual path is `start`, then `wait_child`,
 * which tells whether the child exited, the deadline passed or the wait was cancelled, then
 * `kill_and_reap`, which consumes the job and returns its captured output. Tests that check for
 * survivors save the child's pid first, since the job is gone after the move and that pid is also
 * the group id. `group_gone` then polls `/proc`, so these tests need a Linux system. The interrupt
 * test runs its real checks in a second copy of this program.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "io/process/job_child.hpp"
#include "io/run/cancel_token.hpp"
#include "os/env.hpp"
#include "os/signals.hpp"
#include "process/process.hpp"

namespace {

using namespace std::chrono_literals;
using tavrin_core::io::process::Captured;
using tavrin_core::io::process::Clock;
using tavrin_core::io::process::JobChild;
using tavrin_core::io::process::LineWait;
using tavrin_core::io::process::SpawnObserver;
using tavrin_core::io::process::WaitOutcome;
using tavrin_core::io::run::CancelToken;
namespace process = tavrin_core::io::process;

// The script is a single argument to `-c`, so `&`, `;` and redirections in it are read by the
// shell. A background job in a script therefore becomes a grandchild of the test, which is what
// the group tests need.
platform::process::Command shell(const std::string& script)
{
    return {.program = "/bin/sh", .args = {"-c", script}, .stdin_mode = platform::process::StdinMode::null};
}

JobChild start(const std::string& script)
{
    auto job = process::spawn_in_job(shell(script));
    EXPECT_TRUE(job.has_value()) << job.error().message;
    return std::move(*job);
}

// The processes of group `pgid` that are still alive (zombies are dead and
// only wait for their parent to reap them).
std::vector<int> live_members(int pgid)
{
    std::vector<int> members;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Fails for entries that are not processes and for a process that ended after the folder
        // was listed; both are simply skipped.
        if (!std::getline(stat, line)) {
            continue;
        }
        // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        // Starting after the last `)` makes the fields line up whatever the name holds. From `17
        // (a) b) S 5 12` this leaves ` S 5 12`, which reads as state `S`, parent 5 and group 12.
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        int ppid = 0;
        int pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == pgid && state != 'Z' && state != 'X') {
            // `pgid` must not be the test program's own group: `/proc/self` has a stat file as
            // well, and its name is not a number `stoi` could convert.
            members.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return members;
}

// Waits (generously) until no process of group `pgid` is alive.
::testing::AssertionResult group_gone(int pgid)
{
    const auto give_up = Clock::now() + 20s;
    while (Clock::now() < give_up) {
        // Polled, not checked once, because a killed process can stay visible for a moment before
        // the kernel has ended it.
        if (live_members(pgid).empty()) {
            return ::testing::AssertionSuccess();
        }
        std::this_thread::sleep_for(10ms);
    }
    return ::testing::AssertionFailure() << "process group " << pgid << " still has live members";
}

std::vector<std::string> line_bytes(const Captured& captured)
{
    std::vector<std::string> lines;
    for (const auto& line : captured.stdout_output.lines()) {
        lines.emplace_back(line.bytes);
    }
    return lines;
}

// Takes a copy, so the caller's capture stays whole whatever `take_stdout_text` does to its
// argument, and its lines can still be read.
std::string stdout_text(Captured captured)
{
    return process::take_stdout_text(captured);
}

// Lines are cut after `\n` and keep it, along with a `\r` before it. `two` has no ending and still
// counts as a line once the output closes. Standard error is captured apart and adds no line to
// standard output.
TEST(JobChild, LinesKeepTheirEndingsAndAnUnterminatedLastLineIsRead)
{
    JobChild job = start("printf 'one\\r\\ntwo'; printf 'warn' >&2");
    EXPECT_EQ(process::wait_child(job, std::nullopt, CancelToken()), (WaitOutcome{WaitOutcome::Kind::exited, 0}));
    const Captured captured = process::kill_and_reap(std::move(job), false);
    EXPECT_EQ(line_bytes(captured), (std::vector<std::string>{"one\r\n", "two"}));
    EXPECT_EQ(stdout_text(captured), "one\r\ntwo");
    EXPECT_EQ(captured.stderr_text, "warn");
}

TEST(JobChild, InvalidUtf8IsReplacedInTheTextButKeptInTheLines)
{
    // The shell's `printf` turns octal `\377` into the single byte 0xFF, which is not valid UTF-8.
    JobChild job = start("printf 'a\\377b\\n'");
    process::wait_child(job, std::nullopt, CancelToken());
    const Captured captured = process::kill_and_reap(std::move(job), false);
    // The literal is split because a hex escape takes in all hex digits that follow it, and `b` is
    // one.
    EXPECT_EQ(stdout_text(captured), "a\xEF\xBF\xBD" "b\n");
    EXPECT_EQ(line_bytes(captured), (std::vector<std::string>{"a\xFF" "b\n"}));
}

TEST(JobChild, ADescendantHoldingTheOutputIsKilledAfterTheChildExits)
{
    // The background sleep inherits the output pipe and keeps it open after the shell has exited,
    // so waiting for the end of the output would take a minute.
    JobChild job = start("sleep 60 & echo started");
    const int group = job.child.pid();
    EXPECT_EQ(process::wait_child(job, std::nullopt, CancelToken()).kind, WaitOutcome::Kind::exited);
    const auto before = Clock::now();
    // The tests pass `false` here when they have not stopped the child early, and `true` after a
    // passed deadline or a cancel. With `false` the rest of the group is killed all the same, as
    // the check below shows.
    const Captured captured = process::kill_and_reap(std::move(job), false);
    // Far below the descendant's minute: the reap did not wait for it.
    EXPECT_LT(Clock::now() - before, 20s);
    EXPECT_EQ(stdout_text(captured), "started\n");
    EXPECT_TRUE(group_gone(group));
}

TEST(JobChild, ATimedOutChildKeepsWhatItWroteAndTakesItsGroupAlong)
{
    JobChild job = start("echo before; sleep 60 & sleep 60");
    const int group = job.child.pid();
    // The deadline is a point in time, not a duration. 300ms leaves the shell time to write
    // `before`, and the foreground sleep makes sure it is still running by then.
    const auto outcome = process::wait_child(job, Clock::now() + 300ms, CancelToken());
    EXPECT_EQ(outcome.kind, WaitOutcome::Kind::deadline_passed);
    const auto before = Clock::now();
    const Captured captured = process::kill_and_reap(std::move(job), true);
    EXPECT_LT(Clock::now() - before, 20s);
    EXPECT_EQ(stdout_text(captured), "before\n");
    EXPECT_TRUE(group_gone(group));
}

TEST(JobChild, WaitingWithoutADeadlineEndsOnlyWithTheChild)
{
    JobChild job = start("sleep 0.3; exit 3");
    // Without a deadline the wait lasts through the 0.3s sleep, and the script's own exit code 3
    // comes back.
    EXPECT_EQ(process::wait_child(job, std::nullopt, CancelToken()), (WaitOutcome{WaitOutcome::Kind::exited, 3}));
    process::kill_and_reap(std::move(job), false);
}

TEST(JobChild, ACancelledTokenStopsTheWait)
{
    // Already cancelled: no waiting at all, however long the child would run.
    {
        CancelToken token;
        token.cancel();
        // Never reaped explicitly: leaving the block destroys the job, and that ends the sleep.
        JobChild job = start("sleep 60");
        EXPECT_EQ(process::wait_child(job, std::nullopt, token).kind, WaitOutcome::Kind::cancelled);
    }
    // Cancelled while waiting, through a copy of the token on another thread.
    CancelToken token;
    JobChild job = start("sleep 60");
    const int group = job.child.pid();
    // The thread gets a copy of the token, and cancelling the copy must be seen through the
    // original: copies share one state.
    std::thread canceller([copy = token] {
        std::this_thread::sleep_for(200ms);
        copy.cancel();
        copy.cancel();  // a second cancel changes nothing
    });
    const auto outcome = process::wait_child(job, std::nullopt, token);
    // Joined before the checks, so both cancels have run by then; destroying a thread that was not
    // joined would end the program.
    canceller.join();
    EXPECT_EQ(outcome.kind, WaitOutcome::Kind::cancelled);
    EXPECT_TRUE(token.is_cancelled());
    process::kill_and_reap(std::move(job), true);
    EXPECT_TRUE(group_gone(group));
}

TEST(JobChild, DroppingTheChildEndsItsWholeGroup)
{
    // Lives outside the block because it is needed after the job has been destroyed.
    int group = 0;
    {
        JobChild job = start("sleep 60 & sleep 60 & wait");
        group = job.child.pid();
        // Let the shell start its children before the handle goes.
        const auto give_up = Clock::now() + 20s;
        // Three members are the shell and its two sleeps; the script's `wait` keeps the shell
        // itself alive. Without this loop the job could be dropped before the sleeps exist, and
        // the test would prove nothing about them.
        while (live_members(group).size() < 3 && Clock::now() < give_up) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(live_members(group).size(), 3U);
    }
    EXPECT_TRUE(group_gone(group));
}

TEST(JobChild, StdoutLinesCanBeReadWhileTheChildRuns)
{
    const auto started = Clock::now();
    JobChild job = start("echo first; sleep 0.2; echo second");
    // Returns as soon as a line is complete, while the child still sleeps before the second one.
    // The 20s is just an upper limit for a slow machine.
    auto first = process::next_stdout_line(job, Clock::now() + 20s);
    EXPECT_EQ(first.kind, LineWait::Kind::line);
    EXPECT_EQ(first.bytes, "first\n");
    auto second = process::next_stdout_line(job, Clock::now() + 20s);
    EXPECT_EQ(second.kind, LineWait::Kind::line);
    EXPECT_EQ(second.bytes, "second\n");
    // Each line comes with the moment it was cut, in order.
    EXPECT_LE(started, first.at);
    EXPECT_LE(first.at, second.at);
    EXPECT_LE(second.at, Clock::now());
    // `closed` means the output has ended and no further line will come, as opposed to
    // `timed_out`, after which the child may still write.
    EXPECT_EQ(process::next_stdout_line(job, Clock::now() + 20s).kind, LineWait::Kind::closed);
    process::wait_child(job, std::nullopt, CancelToken());
    // Lines handed out live are still part of the capture.
    const Captured captured = process::kill_and_reap(std::move(job), false);
    EXPECT_EQ(stdout_text(captured), "first\nsecond\n");
}

TEST(JobChild, ALineWaitEndsAtItsDeadline)
{
    JobChild job = start("sleep 60");
    EXPECT_EQ(process::next_stdout_line(job, Clock::now() + 100ms).kind, LineWait::Kind::timed_out);
}

// Keeps the callbacks in the order they came, and tells whether the child already had a pid when
// `after_spawn` ran.
struct RecordingObserver : SpawnObserver {
    std::vector<std::string> calls;
    void before_spawn(const platform::process::Command& command) override
    {
        calls.push_back("before " + command.program);
    }
    void after_spawn(const platform::process::Child& child) override
    {
        calls.push_back(child.pid() > 0 ? "after" : "after without a process");
    }
};

TEST(JobChild, TheObserverSeesEachStartAndAFailedStartIsAnOsError)
{
    RecordingObserver observer;
    auto job = process::spawn_in_job(shell("exit 0"), &observer);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(observer.calls, (std::vector<std::string>{"before /bin/sh", "after"}));
    process::kill_and_reap(std::move(*job), false);

    // Emptied so that the second comparison covers the failed start alone: it must show the call
    // before the start and none after it.
    observer.calls.clear();
    auto missing = process::spawn_in_job({.program = "/nonexistent/harness"}, &observer);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    EXPECT_EQ(observer.calls, (std::vector<std::string>{"before /nonexistent/harness"}));
}

// The interrupt flag is process-wide and never clears, so this case runs the
// test program again with a marker in its environment and only that copy
// takes the interrupt.
constexpr std::string_view interrupted_role = "TAVRIN_TEST_INTERRUPTED_CHILD";

TEST(JobChild, AConsoleInterruptStopsTheWaitAndNoNewChildIsWaitedFor)
{
    // Taken only in the copy started below. The marker also stops the recursion, as the copy
    // returns before it could start another one.
    if (platform::env::var_os(interrupted_role)) {
        JobChild job = start("sleep 60");
        const int group = job.child.pid();
        // Raised before the wait begins, so `wait_child` has to notice a flag that is already set,
        // not just one that changes while it waits.
        ASSERT_TRUE(platform::console_event(0));
        EXPECT_EQ(process::wait_child(job, std::nullopt, CancelToken()).kind, WaitOutcome::Kind::cancelled);
        process::kill_and_reap(std::move(job), true);
        EXPECT_TRUE(group_gone(group));
        // The flag stays: a later wait stops too, with a fresh token.
        JobChild later = start("sleep 60");
        // The deadline limits the damage if the flag were ignored: the wait would end after 30s
        // with the wrong kind, not run for the whole sleep.
        EXPECT_EQ(process::wait_child(later, Clock::now() + 30s, CancelToken()).kind,
                  WaitOutcome::Kind::cancelled);
        return;
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // `/proc/self/exe` names the running program itself, wherever it was started from, and the
    // filter narrows the copy to this one test. A failed assertion in the copy gives it a non-zero
    // exit code, which is how it reaches this process.
    platform::process::Command again{
        .program = "/proc/self/exe",
        .args = {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
        .env_set = {{std::string(interrupted_role), "1"}},
        .stdin_mode = platform::process::StdinMode::null,
    };
    auto output = platform::process::run(again, {}, 120s);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    EXPECT_EQ(output->exit.code, 0) << output->stdout_text << output->stderr_text;
    // Exit code 0 alone is not enough, since a filter that matches no test also ends with 0.
    EXPECT_NE(output->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << output->stdout_text;
}

}  // namespace
