// A descendant that leaves its child's process group escapes the group's
// end; this process adopts its orphans, so such a descendant comes back to
// it and must be ended with the children. Processes it did not start
// itself come back to it too, and must be left alone.
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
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

// Starts `script` with a plain fork and exec, as the shell that exec'd
// this process started its jobs: through no Child and no detached start.
// Returns the number the script prints first (its own `$$`, or the `$!` of
// a job it leaves behind as it ends), and reaps the script itself when it
// ended at once, so its job comes back to this process. Fork-safe: makes no
// allocation in the new process.
pid_t start_stranger(const char* script)
{
    int ends[2];
    if (::pipe(ends) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[0]);
        ::close(ends[1]);
        ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ends[1]);
    std::array<char, 32> text{};
    std::size_t got = 0;
    while (got + 1 < text.size()) {
        const ssize_t count = ::read(ends[0], text.data() + got, 1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0 || text[got] == '\n') {
            break;
        }
        ++got;
    }
    ::close(ends[0]);
    const pid_t printed = static_cast<pid_t>(std::atoi(text.data()));
    if (printed != pid) {
        ::waitpid(pid, nullptr, 0);
    }
    return printed;
}

constexpr const char* escaping_script = "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!";

class Descendants : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(platform::process::adopt_orphaned_descendants()); }
};

TEST_F(Descendants, AnEscapedDescendantEndsWithTheRequest)
{
    using Environment = std::map<std::string, std::string>;
    struct Row {
        const char* name;
        std::string script;
        bool ends_by_itself;
        std::optional<Environment> env;
    };
    const Row rows[] = {
        {"the child ends by itself", std::string(escaping_script) + "; cat >/dev/null", true, {}},
        // The escaped one is a grandchild: it comes back only once the
        // child's group has died, which the end must wait for.
        {"the child's group is killed", std::string("(") + escaping_script + "; exec sleep 300) & wait", false, {}},
        // Nothing of ours is inherited then, but the mark of descent is given.
        {"the child gets a whole environment", std::string(escaping_script) + "; cat >/dev/null", true,
         Environment{{"PATH", "/usr/bin:/bin"}}},
    };
    for (const Row& row : rows) {
        pid_t escaped = 0;
        {
            Command command = shell(row.script);
            command.env = row.env;
            auto child = Child::spawn(command);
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

TEST_F(Descendants, ProcessesStartedElsewhereOutliveTheEnding)
{
    struct Row {
        const char* name;
        const char* script;
    };
    const Row rows[] = {
        {"a child started by no Child", "echo $$; exec sleep 300"},
        // It comes back to this process once the script has ended.
        {"a child handed over by such a child", "sleep 300 </dev/null >/dev/null 2>&1 & echo $!"},
    };
    std::vector<pid_t> strangers;
    for (const Row& row : rows) {
        const pid_t stranger = start_stranger(row.script);
        ASSERT_GT(stranger, 0) << row.name;
        strangers.push_back(stranger);
        EXPECT_TRUE(eventually([stranger] { return state_of(stranger).parent == ::getpid(); }))
            << row.name << ": " << stranger << " never became a child of this process";
    }

    // A request whose child leaves a descendant behind: the ending that
    // follows it is the one that must tell the two kinds apart.
    pid_t escaped = 0;
    {
        auto child = Child::spawn(shell(std::string(escaping_script) + "; cat >/dev/null"));
        ASSERT_TRUE(child.has_value()) << child.error().message;
        escaped = start_escape(*child);
        child->close_stdin();
        ASSERT_TRUE(child->wait().has_value());
    }
    EXPECT_EQ(state_of(escaped).state, 0) << "the escaped " << escaped << " is still there";
    clean_up(escaped);

    for (std::size_t i = 0; i < strangers.size(); ++i) {
        EXPECT_TRUE(running(strangers[i])) << rows[i].name << ": " << strangers[i] << " was ended";
        clean_up(strangers[i]);
        ::waitpid(strangers[i], nullptr, 0);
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

TEST_F(Descendants, AFatalSignalEndsEscapedDescendantsOnly)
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
        // A job of the shell that would have exec'd this process.
        const pid_t stranger = start_stranger("echo $$; exec sleep 300");
        auto child = Child::spawn(shell(std::string(escaping_script) + "; exec sleep 300"));
        if (!child || stranger <= 0) {
            ::_exit(1);
        }
        const pid_t told[] = {start_escape(*child), stranger};
        if (::write(ends[1], told, sizeof told) != sizeof told) {
            ::_exit(2);
        }
        ::raise(SIGTERM);
        ::_exit(3);
    }
    ::close(ends[1]);
    pid_t told[2] = {};
    const bool heard = ::read(ends[0], told, sizeof told) == sizeof told;
    ::close(ends[0]);
    EXPECT_TRUE(ended_by(wait_status(pid), SIGTERM));
    ASSERT_TRUE(heard);
    const auto [escaped, stranger] = told;
    EXPECT_FALSE(running(escaped)) << escaped << " outlived the process that adopted it";
    clean_up(escaped);
    // The stranger comes back to this process, which adopts orphans too.
    EXPECT_TRUE(running(stranger)) << stranger << " was ended with the process that did not start it";
    clean_up(stranger);
    ::waitpid(stranger, nullptr, 0);
}

// Starts a process that leaves for a session of its own and makes itself
// not dumpable, so that its environment is hidden from its own user, as a
// set-group-ID daemon's is: directly when `handed_over` is false, else
// through a process that ends at once, so it comes back to this one as an
// orphan. Returns its pid once it is a child of this process. Forks
// without exec: call only while this process has no other thread.
pid_t start_hidden(bool handed_over)
{
    int ends[2];
    if (::pipe(ends) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (handed_over && ::fork() != 0) {
            ::_exit(0);
        }
        ::setsid();
        ::prctl(PR_SET_DUMPABLE, 0);
        const pid_t self = ::getpid();
        (void)!::write(ends[1], &self, sizeof self);
        // Nothing of the test's may be held open by it.
        ::close_range(STDERR_FILENO + 1, ~0U, 0);
        for (;;) {
            ::pause();
        }
    }
    ::close(ends[1]);
    pid_t hidden = -1;
    if (::read(ends[0], &hidden, sizeof hidden) != sizeof hidden) {
        hidden = -1;
    }
    ::close(ends[0]);
    if (handed_over) {
        ::waitpid(pid, nullptr, 0);
    }
    return hidden;
}

TEST_F(Descendants, ADescendantThatTellsNothingIsOursOnlyWhenItBeganWithARequest)
{
    // What this process tells the parent: the escaped descendants of its
    // request, then the processes it did not start itself.
    struct Told {
        pid_t escaped_hidden;
        pid_t escaped_empty;
        pid_t inherited_hidden;
        pid_t inherited_empty;
        pid_t handed_over_hidden;
        pid_t handed_over_empty;
    };
    int ends[2];
    // Close-on-exec, so that only the forked process holds its writing end.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // The case needs threads in the forked process; this one has none of
    // its own running at the fork.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ends[0]);
        // Root may read any environment: as another user, one that is not
        // dumpable is hidden, as it is for a normal user.
        if (::geteuid() == 0
            && (::setgroups(0, nullptr) != 0 || ::setresgid(4242, 4242, 4242) != 0
                || ::setresuid(4242, 4242, 4242) != 0)) {
            ::_exit(4);
        }
        Told told{};
        // What the shell that exec'd this process left it.
        told.inherited_hidden = start_hidden(false);
        told.inherited_empty = start_stranger("echo $$; exec env -i setsid sleep 300");
        // Adopting orphans is not inherited by a forked process.
        if (!platform::process::adopt_orphaned_descendants()) {
            ::_exit(5);
        }
        // Handed over between requests, by a job of that shell.
        told.handed_over_hidden = start_hidden(true);
        told.handed_over_empty = start_stranger("env -i setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!");
        // Began before the request, in clock ticks as /proc tells starts.
        const long tick_ms = 1000 / ::sysconf(_SC_CLK_TCK);
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * tick_ms));
        for (const pid_t stranger : {told.handed_over_hidden, told.handed_over_empty}) {
            if (!eventually([stranger] { return state_of(stranger).parent == ::getpid(); })) {
                ::_exit(6);
            }
        }
        {
            auto child = Child::spawn(shell(
                "env -i setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!; "
                "python3 -c 'import ctypes, os, time; os.setsid(); ctypes.CDLL(None).prctl(4, 0, 0, 0, 0); "
                "print(os.getpid(), flush=True); os.dup2(os.open(os.devnull, os.O_RDWR), 1); time.sleep(300)' "
                "</dev/null 2>/dev/null & "
                "cat >/dev/null"));
            if (!child) {
                ::_exit(7);
            }
            told.escaped_empty = start_escape(*child);
            const auto line = child->read_line(Stream::out);
            // Printed once it hides its environment.
            told.escaped_hidden = line.status == LineStatus::line ? std::atoi(line.line.bytes.c_str()) : -1;
            if (told.escaped_hidden <= 0) {
                ::_exit(8);
            }
            child->close_stdin();
            if (!child->wait()) {
                ::_exit(9);
            }
        }
        _exit(::write(ends[1], &told, sizeof told) == sizeof told ? 0 : 10);
    }
    ::close(ends[1]);
    Told told{};
    const bool heard = ::read(ends[0], &told, sizeof told) == sizeof told;
    ::close(ends[0]);
    EXPECT_TRUE(exited_with(wait_status(pid), 0));
    ASSERT_TRUE(heard);
    // What is left comes back to this process, which adopts orphans too.
    const struct {
        const char* name;
        pid_t pid;
        bool ended;
    } rows[] = {
        {"an escaped descendant that hides its environment", told.escaped_hidden, true},
        {"an escaped descendant with an empty environment", told.escaped_empty, true},
        {"an inherited child that hides its environment", told.inherited_hidden, false},
        {"an inherited child with an empty environment", told.inherited_empty, false},
        {"a process handed over between requests that hides its environment", told.handed_over_hidden, false},
        {"a process handed over between requests with an empty environment", told.handed_over_empty, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(running(row.pid), !row.ended) << row.name << ": " << row.pid;
    }
    for (const auto& row : rows) {
        clean_up(row.pid);
        ::waitpid(row.pid, nullptr, 0);
    }
}

}  // namespace
