/*
 * Checks how detached processes are identified, run, end and get reaped. A started child stays a
 * zombie after its end until the test reaps it, and the two identity lookups differ in that
 * window: process_identity already yields nothing, while child_identity still yields the value
 * seen when it ran. Children run concurrently with the test, so the cases poll for a state with a
 * bounded wait before checking what depends on it.
 */
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fs/read_file.hpp"
#include "process/detached.hpp"
#include "process/identity.hpp"
#include "scratch_dir.hpp"

using test_support::ScratchDir;
using namespace std::chrono_literals;
using platform::process::Command;
using platform::process::child_identity;
using platform::process::process_identity;

namespace {

// Waits (boundedly) until `done` holds.
template <class Check>
bool eventually(Check done)
{
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(ProcessIdentity, IsStableForOneProcessAndEndsWithIt)
{
    const auto self = process_identity(platform::process::current_pid());
    ASSERT_TRUE(self);
    EXPECT_FALSE(self->empty());
    EXPECT_EQ(process_identity(platform::process::current_pid()), self);
    EXPECT_FALSE(process_identity(0));
    EXPECT_FALSE(process_identity(-1));

    auto pid = platform::process::spawn_detached(Command{.program = "/bin/sh", .args = {"-c", "exit 0"}});
    ASSERT_TRUE(pid);
    // Ended but not yet reaped (a zombie) already counts as gone.
    EXPECT_TRUE(eventually([&] { return !process_identity(*pid); }));
    platform::process::reap(*pid);
    EXPECT_FALSE(process_identity(*pid));
}

TEST(ProcessIdentity, AChildKeepsItsIdentityUntilItIsReaped)
{
    ScratchDir dir;
    // The shell loops until the file go exists, so its identity can be read while it surely still
    // runs.
    auto pid = platform::process::spawn_detached(Command{
        .program = "/bin/sh", .args = {"-c", "until [ -e go ]; do sleep 0.01; done"}, .cwd = dir.path()});
    ASSERT_TRUE(pid);
    const auto running = process_identity(*pid);
    ASSERT_TRUE(running);
    EXPECT_EQ(child_identity(*pid), running);

    std::ofstream(dir / "go").close();
    // WNOWAIT reports the exit without collecting it, so the shell is still a zombie for the
    // checks below; si_pid stays 0 until it has ended.
    ASSERT_TRUE(eventually([&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == *pid;
    }));
    EXPECT_FALSE(process_identity(*pid));
    EXPECT_EQ(child_identity(*pid), running) << "an ended child not yet reaped";

    platform::process::reap(*pid);
    EXPECT_FALSE(child_identity(*pid));
    // Running, but not a child of this process.
    EXPECT_FALSE(child_identity(1));
    EXPECT_FALSE(child_identity(platform::process::current_pid()));
}

TEST(DetachedProcess, RunsInItsOwnSessionWhereItWasToldAndEndsWhenTerminated)
{
    ScratchDir dir;
    auto pid = platform::process::spawn_detached(Command{
        .program = "/bin/sh",
        .args = {"-c", "pwd > where; echo \"$MARK\" > mark; exec sleep 300"},
        .cwd = dir.path(),
        .env_set = {{"MARK", "set"}},
    });
    ASSERT_TRUE(pid);
    // The shell creates mark empty before echo fills it, so the wait is for the full content;
    // where was written earlier and is complete by then.
    ASSERT_TRUE(eventually([&] { return platform::read_file(dir / "mark").value_or("") == "set\n"; }));
    EXPECT_EQ(platform::read_file(dir / "where").value_or(""), dir.path().string() + "\n");
    EXPECT_EQ(::getsid(*pid), *pid);
    EXPECT_FALSE(platform::process::reap_if_exited(*pid));
    EXPECT_TRUE(process_identity(*pid));

    // Through exec, sleep took over the shell's pid, so this reaches the long-running program
    // itself.
    platform::process::terminate(*pid);
    EXPECT_TRUE(eventually([&] { return platform::process::reap_if_exited(*pid); }));
}

TEST(DetachedProcess, AMissingProgramFailsToStart)
{
    auto pid = platform::process::spawn_detached(Command{.program = "/nonexistent/program"});
    // The failed exec is reported by the start call itself, so there is no pid to reap.
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().code, ENOENT);
}

}  // namespace
