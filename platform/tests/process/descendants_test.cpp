// A descendant that leaves its child's process group escapes the group's
// end; this process adopts its orphans, so such a descendant comes back to
// it and must be ended with the children.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "forked_child.hpp"
#include "fs/read_file.hpp"
#include "process/child.hpp"
#include "process/descendants.hpp"
#include "process/detached.hpp"
#include "process/live_groups.hpp"
#include "process/process.hpp"
#include "scratch_dir.hpp"

using namespace std::chrono_literals;
using platform::process::Child;
using platform::process::Clock;
using platform::process::Command;
using platform::process::LineStatus;
using platform::process::Stream;
using test_support::ScratchDir;

namespace {

Command shell(const std::string& script)
{
    return Command{.program = "/bin/sh", .args = {"-c", script}};
}

// The state letter, parent and session of `pid` from /proc; empty when the
// process is gone (reaped).
struct ProcessState {
    char state = 0;
    pid_t parent = 0;
    pid_t session = 0;
};

ProcessState state_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    ProcessState state;
    if (name_end == std::string::npos) {
        return state;
    }
    std::istringstream rest(text.substr(name_end + 1));
    pid_t group = 0;
    rest >> state.state >> state.parent >> group >> state.session;
    return state;
}

bool running(pid_t pid)
{
    const char state = state_of(pid).state;
    return state != 0 && state != 'Z' && state != 'X';
}

// Waits (boundedly) until `done` holds.
template <class Check>
bool eventually(Check done)
{
    const auto give_up = Clock::now() + 20s;
    while (Clock::now() < give_up) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Starts a child whose own child leaves for a session of its own and
// lingers; returns that escaped descendant once it has left.
pid_t start_escape(Child& child)
{
    const auto line = child.read_line(Stream::out);
    EXPECT_EQ(line.status, LineStatus::line);
    const pid_t escaped = std::stoi(line.line.bytes);
    EXPECT_TRUE(eventually([escaped] { return state_of(escaped).session == escaped; }))
        << escaped << " never left for a session of its own";
    return escaped;
}

// Ends `pid` should a failing case have left it running.
void clean_up(pid_t pid)
{
    if (running(pid)) {
        ::kill(pid, SIGKILL);
    }
    ::waitpid(pid, nullptr, WNOHANG);
}

constexpr const char* escaping_script = "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!";

class Descendants : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(platform::process::adopt_orphaned_descendants()); }
};

TEST_F(Descendants, AnEscapedDescendantEndsWithTheRequest)
{
    struct Row {
        const char* name;
        std::string script;
        bool ends_by_itself;
    };
    const Row rows[] = {
        {"the child ends by itself", std::string(escaping_script) + "; cat >/dev/null", true},
        // The escaped one is a grandchild: it comes back only once the
        // child's group has died, which the end must wait for.
        {"the child's group is killed", std::string("(") + escaping_script + "; exec sleep 300) & wait", false},
    };
    for (const Row& row : rows) {
        pid_t escaped = 0;
        {
            auto child = Child::spawn(shell(row.script));
            ASSERT_TRUE(child.has_value()) << row.name << ": " << child.error().message;
            escaped = start_escape(*child);
            if (row.ends_by_itself) {
                child->close_stdin();
                const auto exit = child->wait();
                ASSERT_TRUE(exit.has_value()) << row.name;
                EXPECT_EQ(exit->code, 0) << row.name;
            }
        }
        // Ended and reaped by the time the handle is gone.
        EXPECT_EQ(state_of(escaped).state, 0) << row.name << ": " << escaped << " is still there";
        clean_up(escaped);
    }
}

TEST_F(Descendants, ADetachedProcessAndItsSessionStay)
{
    ScratchDir dir;
    // The detached shell ends at once and stays unreaped; its child comes
    // back to this process, still in the shell's session.
    const auto server = platform::process::spawn_detached(
        Command{.program = "/bin/sh", .args = {"-c", "sleep 300 & echo $! > pid; exit 0"}, .cwd = dir.path()});
    ASSERT_TRUE(server.has_value()) << server.error().message;
    pid_t worker = 0;
    ASSERT_TRUE(eventually([&] {
        const auto text = platform::read_file(dir / "pid").value_or("");
        worker = text.ends_with('\n') ? std::stoi(text) : 0;
        return worker > 0 && state_of(worker).parent == ::getpid();
    }));

    const auto output = platform::process::run(shell("exit 0"));
    ASSERT_TRUE(output.has_value()) << output.error().message;

    EXPECT_TRUE(running(worker)) << "a process of the detached session was ended";
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(*server), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, *server) << "the detached process was reaped by someone else";
    platform::process::reap(*server);
    clean_up(worker);
    platform::process::reap(worker);
}

TEST_F(Descendants, AFatalSignalEndsEscapedDescendantsToo)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The case needs threads in the forked process; this one has none of
    // its own running at the fork.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        // Adopting orphans is not inherited by a forked process.
        if (!platform::process::adopt_orphaned_descendants()) {
            ::_exit(4);
        }
        platform::process::end_children_with_process();
        auto child = Child::spawn(shell(std::string(escaping_script) + "; exec sleep 300"));
        if (!child) {
            ::_exit(1);
        }
        const pid_t escaped = start_escape(*child);
        if (::write(ends[1], &escaped, sizeof escaped) != sizeof escaped) {
            ::_exit(2);
        }
        ::raise(SIGTERM);
        ::_exit(3);
    }
    ::close(ends[1]);
    pid_t escaped = 0;
    const bool told = ::read(ends[0], &escaped, sizeof escaped) == sizeof escaped;
    ::close(ends[0]);
    EXPECT_TRUE(ended_by(wait_status(pid), SIGTERM));
    ASSERT_TRUE(told);
    EXPECT_FALSE(running(escaped)) << escaped << " outlived the process that adopted it";
    clean_up(escaped);
}

}  // namespace
