#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <atomic>
#include <optional>

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "os/error.hpp"
#include "os/signals.hpp"
#include "os/unique_fd.hpp"
#include "forked_child.hpp"
#include "process/child.hpp"
#include "process/jobs.hpp"
#include "process/let_go.hpp"
#include "process/process.hpp"
#include "scratch_dir.hpp"

using platform::UniqueFd;
using test_support::ScratchDir;
using namespace std::chrono_literals;
using platform::process::Child;
using platform::process::Clock;
using platform::process::Command;
using platform::process::LineStatus;
using platform::process::StdinMode;
using platform::process::Stream;

namespace {

Command shell(const std::string& script)
{
    return Command{.program = "/bin/sh", .args = {"-c", script}};
}

// Waits (boundedly) until no process of group `pgid` exists, not even one
// waiting to be reaped.
::testing::AssertionResult group_gone(pid_t pgid)
{
    const auto give_up = Clock::now() + 20s;
    while (Clock::now() < give_up) {
        if (::kill(-pgid, 0) != 0 && errno == ESRCH) {
            return ::testing::AssertionSuccess();
        }
        std::this_thread::sleep_for(10ms);
    }
    return ::testing::AssertionFailure() << "process group " << pgid << " still has members";
}

// The fields of /proc/<pid>/stat after the command name: the state letter,
// then the parent, the process group, ...; empty when the process is gone.
std::vector<std::string> stat_fields(const std::string& pid)
{
    std::ifstream in("/proc/" + pid + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses; it ends at the last ")".
    const std::size_t name_end = text.rfind(')');
    std::vector<std::string> fields;
    if (name_end == std::string::npos) {
        return fields;
    }
    std::istringstream rest(text.substr(name_end + 1));
    for (std::string field; rest >> field;) {
        fields.push_back(field);
    }
    return fields;
}

// The parent of `pid`; 0 when it cannot be read.
pid_t parent_of(pid_t pid)
{
    const auto fields = stat_fields(std::to_string(pid));
    return fields.size() > 1 ? std::stoi(fields[1]) : 0;
}

// The most memory this process has held at once so far, in KiB.
long peak_resident_kib()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The mask of signal numbers listed for `name` ("SigBlk", "SigIgn") in a
// /proc/<pid>/status text.
unsigned long long signal_mask(const std::string& status, const std::string& name)
{
    const auto at = status.find(name + ":");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + name.size() + 1), nullptr, 16);
}

bool has_signal(unsigned long long mask, int signal)
{
    return (mask & (1ULL << (signal - 1))) != 0;
}

// Whether process `pid` exists, ended or not.
bool exists(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// The number the child printed on its first line.
pid_t first_number(Child& child)
{
    const auto line = child.read_line(Stream::out, Clock::now() + 20s);
    return line.status == LineStatus::line ? std::stoi(line.line.bytes) : 0;
}

class ProcessTest : public ::testing::Test {};

TEST_F(ProcessTest, LargeInputAndBothOutputsDoNotDeadlock)
{
    // tee copies its input to both outputs as it reads, so the child blocks
    // on a full pipe unless input is written while both outputs are read.
    std::string input;
    while (input.size() < 1024 * 1024) {
        input += "a line of input that is fed to the child, number " + std::to_string(input.size()) + "\n";
    }
    const auto output = platform::process::run(shell("tee /dev/stderr"), input);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    EXPECT_EQ(output->exit.code, 0);
    EXPECT_FALSE(output->stdin_error.has_value());
    EXPECT_TRUE(output->stdout_text == input) << "stdout differs, " << output->stdout_text.size() << " bytes";
    EXPECT_TRUE(output->stderr_text == input) << "stderr differs, " << output->stderr_text.size() << " bytes";
}

TEST_F(ProcessTest, StartFailuresCarryTheSystemText)
{
    ScratchDir dir;
    std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
    std::filesystem::create_directory(dir / "a-folder");
    struct Row {
        const char* name;
        Command command;
        int error;
    };
    const Row rows[] = {
        {"bare name not on PATH", Command{.program = "quorvel-no-such-program"}, ENOENT},
        {"missing path", Command{.program = (dir / "missing").string()}, ENOENT},
        {"empty program", Command{.program = ""}, ENOENT},
        {"a directory", Command{.program = dir.path().string()}, EISDIR},
        {"a directory on PATH",
         Command{.program = "a-folder", .env = std::map<std::string, std::string>{{"PATH", dir.path().string()}}},
         EISDIR},
        {"not executable", Command{.program = (dir / "not-executable").string()}, EACCES},
        {"not executable on PATH",
         Command{.program = "not-executable", .env = std::map<std::string, std::string>{{"PATH", dir.path().string()}}},
         EACCES},
        {"missing working directory", Command{.program = "/bin/true", .cwd = dir / "missing"}, ENOENT},
    };
    for (const auto& row : rows) {
        const auto child = Child::spawn(row.command);
        ASSERT_FALSE(child.has_value()) << row.name;
        EXPECT_EQ(child.error().code, row.error) << row.name;
        EXPECT_EQ(child.error().message, platform::system_error_text(row.error)) << row.name;
    }
    const auto output = platform::process::run(Command{.program = "quorvel-no-such-program"}, "input");
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().message, "No such file or directory (os error 2)");
}

TEST_F(ProcessTest, ExitCodeOrSignal)
{
    struct Row {
        const char* script;
        int code;
        std::optional<int> signal;
    };
    const Row rows[] = {
        {"exit 0", 0, std::nullopt},
        {"exit 3", 3, std::nullopt},
        {"exit 255", 255, std::nullopt},
        {"kill -TERM $$", 128 + SIGTERM, SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL, SIGKILL},
    };
    for (const auto& row : rows) {
        const auto output = platform::process::run(shell(row.script));
        ASSERT_TRUE(output.has_value()) << row.script;
        EXPECT_EQ(output->exit.code, row.code) << row.script;
        EXPECT_EQ(output->exit.signal, row.signal) << row.script;
        EXPECT_FALSE(output->exit.timed_out) << row.script;
    }
}

TEST_F(ProcessTest, WorkingDirectory)
{
    ScratchDir dir;
    Command command = shell("pwd");
    command.cwd = dir.path();
    const auto output = platform::process::run(command);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    EXPECT_EQ(output->stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST_F(ProcessTest, Environment)
{
    using Map = std::map<std::string, std::string>;
    using Changes = std::vector<std::pair<std::string, std::string>>;
    struct Row {
        const char* name;
        std::optional<Map> env;
        Changes set;
        std::vector<std::string> remove;
        const char* expected;  // QUORVEL_TEST_GIVEN|QUORVEL_TEST_OURS as the child sees them
    };
    const Row rows[] = {
        {"inherited", std::nullopt, {}, {}, "unset|ours"},
        {"whole environment replaced", Map{{"QUORVEL_TEST_GIVEN", "a b"}}, {}, {}, "a b|unset"},
        {"set on top of ours", std::nullopt, {{"QUORVEL_TEST_GIVEN", "one"}, {"QUORVEL_TEST_GIVEN", "two"}}, {}, "two|ours"},
        {"ours overridden", std::nullopt, {{"QUORVEL_TEST_OURS", "changed"}}, {}, "unset|changed"},
        {"removed after setting", std::nullopt, {{"QUORVEL_TEST_GIVEN", "x"}}, {"QUORVEL_TEST_GIVEN", "QUORVEL_TEST_OURS"}, "unset|unset"},
        {"set on a given environment", Map{{"QUORVEL_TEST_GIVEN", "a"}}, {{"QUORVEL_TEST_OURS", "b"}}, {}, "a|b"},
    };
    ::setenv("QUORVEL_TEST_OURS", "ours", 1);
    for (const auto& row : rows) {
        Command command = shell("printf '%s|%s' \"${QUORVEL_TEST_GIVEN-unset}\" \"${QUORVEL_TEST_OURS-unset}\"");
        command.env = row.env;
        command.env_set = row.set;
        command.env_remove = row.remove;
        const auto output = platform::process::run(command);
        ASSERT_TRUE(output.has_value()) << row.name << ": " << output.error().message;
        EXPECT_EQ(output->stdout_text, row.expected) << row.name;
    }
    ::unsetenv("QUORVEL_TEST_OURS");
}

TEST_F(ProcessTest, BareNameFoundOnTheGivenPath)
{
    ScratchDir dir;
    const auto script = dir / "quorvel-test-hello";
    std::ofstream(script) << "#!/bin/sh\necho \"hello $1\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    // A folder of the same name earlier on the path is passed over, as a
    // file that may not be executed is.
    ScratchDir earlier;
    std::filesystem::create_directory(earlier / "quorvel-test-hello");

    // The child's PATH decides, whether the environment is given whole or
    // changed from ours.
    const std::string path = "/nonexistent:" + earlier.path().string() + ":" + dir.path().string();
    const Command commands[] = {
        Command{.program = "quorvel-test-hello", .args = {"world"}, .env = std::map<std::string, std::string>{{"PATH", path}}},
        Command{.program = "quorvel-test-hello", .args = {"world"}, .env_set = {{"PATH", path}}},
    };
    for (const auto& command : commands) {
        const auto output = platform::process::run(command);
        ASSERT_TRUE(output.has_value()) << output.error().message;
        EXPECT_EQ(output->stdout_text, "hello world\n");
    }
}

TEST_F(ProcessTest, TimeoutKillsTheChildAndItsGrandchild)
{
    const auto output = platform::process::run(shell("echo $$; sleep 60 & sleep 60"), {}, 300ms);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    EXPECT_TRUE(output->exit.timed_out);
    EXPECT_EQ(output->exit.signal, SIGKILL);
    const pid_t pgid = std::stoi(output->stdout_text);
    EXPECT_TRUE(group_gone(pgid));
}

TEST_F(ProcessTest, GrandchildHoldingTheOutputsDoesNotHangRun)
{
    // The shell ends at once; its background sleep keeps both pipes open.
    const auto output = platform::process::run(shell("echo $$; sleep 60 &"));
    ASSERT_TRUE(output.has_value()) << output.error().message;
    EXPECT_EQ(output->exit.code, 0);
    EXPECT_FALSE(output->exit.timed_out);
    EXPECT_TRUE(group_gone(std::stoi(output->stdout_text)));
}

TEST_F(ProcessTest, DroppingTheChildEndsItsGroup)
{
    pid_t pgid = 0;
    {
        auto child = Child::spawn(shell("echo $$; sleep 60 & sleep 60"));
        ASSERT_TRUE(child.has_value()) << child.error().message;
        const auto first = child->read_line(Stream::out);
        ASSERT_EQ(first.status, LineStatus::line);
        pgid = std::stoi(first.line.bytes);
        EXPECT_EQ(pgid, child->pid());
    }
    EXPECT_TRUE(group_gone(pgid));
}

TEST_F(ProcessTest, ChildThatStopsReadingItsInputIsKilled)
{
    const std::string input(1024 * 1024, 'x');
    const auto output = platform::process::run(shell("exec 0<&-; sleep 60"), input, 30s);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    ASSERT_TRUE(output->stdin_error.has_value());
    EXPECT_EQ(output->stdin_error->code, EPIPE);
    EXPECT_FALSE(output->exit.timed_out);
    EXPECT_EQ(output->exit.signal, SIGKILL);
}

TEST_F(ProcessTest, ChildThatEndsBeforeTakingAllItsInputKeepsItsExit)
{
    const std::string input(1024 * 1024, 'x');
    const auto output = platform::process::run(Command{.program = "head", .args = {"-c", "10"}}, input);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    EXPECT_EQ(output->exit.code, 0);
    EXPECT_EQ(output->stdout_text, "xxxxxxxxxx");
    ASSERT_TRUE(output->stdin_error.has_value());
    EXPECT_EQ(output->stdin_error->message, "Broken pipe (os error 32)");
}

TEST_F(ProcessTest, LinesKeepTheirEndingsAndTheLastPartialLine)
{
    auto child = Child::spawn(shell("printf 'one\\r\\ntwo\\nthree'; printf 'warn\\n' >&2"));
    ASSERT_TRUE(child.has_value()) << child.error().message;
    const std::string expected[] = {"one\r\n", "two\n", "three"};
    for (const auto& line : expected) {
        const auto read = child->read_line(Stream::out);
        ASSERT_EQ(read.status, LineStatus::line) << line;
        EXPECT_EQ(read.line.bytes, line);
    }
    EXPECT_EQ(child->read_line(Stream::out).status, LineStatus::closed);
    const auto exit = child->wait();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 0);
    EXPECT_TRUE(child->wait_closed(Clock::now() + 10s));

    // Lines already handed out stay part of the captured output.
    const auto captured = child->take_output();
    EXPECT_EQ(captured.out.text(), "one\r\ntwo\nthree");
    EXPECT_EQ(std::ranges::distance(captured.out.lines()), 3);
    EXPECT_EQ(captured.err.text(), "warn\n");
}

TEST_F(ProcessTest, SilentChildTimesOutThenClosesWhenKilled)
{
    auto child = Child::spawn(Command{.program = "sleep", .args = {"60"}, .stdin_mode = StdinMode::null});
    ASSERT_TRUE(child.has_value()) << child.error().message;
    EXPECT_EQ(child->read_line(Stream::out, Clock::now() + 50ms).status, LineStatus::timed_out);
    const auto running = child->try_wait();
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->has_value());

    child->kill();
    EXPECT_EQ(child->read_line(Stream::out).status, LineStatus::closed);
    const auto exit = child->wait();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->signal, SIGKILL);
}

TEST_F(ProcessTest, ChildStartsWithDefaultSigpipeAndNoLeakedDescriptors)
{
    // A descriptor opened without close-on-exec, as a careless library might.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    const auto output = platform::process::run(shell(
        "grep SigIgn /proc/self/status; "
        "if [ -e /proc/self/fd/" + std::to_string(leaky) + " ]; then echo leaked; else echo closed; fi"));
    ::close(leaky);
    ASSERT_TRUE(output.has_value()) << output.error().message;

    // grep's own mask of ignored signals, as hexadecimal after the colon.
    const auto colon = output->stdout_text.find(':');
    ASSERT_NE(colon, std::string::npos) << output->stdout_text;
    const auto ignored = std::stoull(output->stdout_text.substr(colon + 1), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << output->stdout_text;
    EXPECT_NE(output->stdout_text.find("closed"), std::string::npos) << output->stdout_text;
}

// The ways a program leaves something behind that its process group does
// not hold, each printing the pid of what it left first.
struct LeftBehind {
    const char* name;
    const char* script;
};
const LeftBehind left_behind[] = {
    {"a session of its own", "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!"},
    {"a double fork", "sh -c 'setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!'"},
    {"an empty environment", "env -i setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $!"},
    {"a group of its own", "sh -c 'exec python3 -c \"import os, time; os.setpgid(0, 0); time.sleep(300)\"' \
        </dev/null >/dev/null 2>&1 & echo $!"},
};

// However the program ends, what it left behind ends with it: once the
// handle is gone, so is the process, without waiting.
TEST_F(ProcessTest, WhatAChildLeavesBehindEndsWithIt)
{
    enum class End { by_itself, killed, dropped };
    for (const auto& way : left_behind) {
        for (const End end : {End::by_itself, End::killed, End::dropped}) {
            const std::string name = std::string(way.name) + ", ended " +
                                     (end == End::by_itself ? "by itself" : end == End::killed ? "by kill()" : "by dropping");
            pid_t left = 0;
            {
                // The program runs until its input ends.
                auto child = Child::spawn(shell(std::string(way.script) + "; read -r _"));
                ASSERT_TRUE(child.has_value()) << name << ": " << child.error().message;
                left = first_number(*child);
                ASSERT_GT(left, 0) << name;
                EXPECT_TRUE(exists(left)) << name;
                if (end == End::by_itself) {
                    child->close_stdin();
                } else if (end == End::killed) {
                    child->kill();
                }
                if (end != End::dropped) {
                    const auto exit = child->wait();
                    ASSERT_TRUE(exit.has_value()) << name;
                    EXPECT_EQ(exit->signal, end == End::killed ? std::optional<int>(SIGKILL) : std::nullopt) << name;
                }
            }
            EXPECT_FALSE(exists(left)) << name << ": " << left << " outlived the handle";
        }
    }
}

// A process this one started in another way is not the child's: the
// child's end leaves it alone, though it lives in the child's time.
TEST_F(ProcessTest, ProcessesStartedElsewhereAreLeftAlone)
{
    const pid_t before = ::fork();
    if (before == 0) {
        ::setsid();
        ::pause();
        ::_exit(0);
    }
    pid_t during = 0;
    {
        auto child = Child::spawn(shell("sleep 0.1; exit 3"));
        ASSERT_TRUE(child.has_value()) << child.error().message;
        during = ::fork();
        if (during == 0) {
            ::setsid();
            ::pause();
            ::_exit(0);
        }
        const auto exit = child->wait();
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ(exit->code, 3);
    }
    for (const pid_t pid : {before, during}) {
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << pid << " was ended with the child";
        ::kill(pid, SIGKILL);
        wait_status(pid);
    }
}

// The program's parent is its keeper, which takes no signal meant for this
// process or its process group: a Ctrl-C at the terminal, a job's kill, the
// SIGTERM of a supervisor are this process's to act on. It is in a group of
// its own and goes by a name of its own, so that a kill of this process's
// group, or of every process of this one's name, does not reach it.
TEST_F(ProcessTest, TheSignalsOfThisProcessDoNotEndAChild)
{
    auto child = Child::spawn(shell("echo $$; sleep 1; echo survived"));
    ASSERT_TRUE(child.has_value()) << child.error().message;
    ASSERT_EQ(first_number(*child), child->pid());
    const pid_t keeper = parent_of(child->pid());
    ASSERT_GT(keeper, 0);
    ASSERT_NE(keeper, ::getpid());
    EXPECT_EQ(::getpgid(keeper), keeper);
    std::ifstream comm("/proc/" + std::to_string(keeper) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "qv-keeper");
    for (const int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGPIPE}) {
        EXPECT_EQ(::kill(keeper, signal), 0) << signal;
    }
    const auto exit = child->wait();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 0);
    EXPECT_EQ(child->read_line(Stream::out, Clock::now() + 20s).line.bytes, "survived\n");
}

// A program has no controlling terminal: its keeper starts it in a session
// of its own, so a prompt at /dev/tty (sudo, ssh, git) fails at once instead
// of the terminal stopping the program in a background group for ever. Its
// process group is still its own, with its id; the keeper stays in this
// process's session, in a group of its own.
TEST_F(ProcessTest, AChildHasASessionOfItsOwn)
{
    auto child = Child::spawn(shell("echo $$; read -r _ || exit 0"));
    ASSERT_TRUE(child.has_value()) << child.error().message;
    ASSERT_EQ(first_number(*child), child->pid());
    const pid_t keeper = parent_of(child->pid());
    ASSERT_GT(keeper, 0);
    EXPECT_EQ(::getsid(child->pid()), child->pid());
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    // The controlling terminal's device number: none.
    const auto fields = stat_fields(std::to_string(child->pid()));
    ASSERT_GT(fields.size(), 4U);
    EXPECT_EQ(fields[4], "0");
    EXPECT_EQ(::getsid(keeper), ::getsid(0));
    EXPECT_EQ(::getpgid(keeper), keeper);
    child->close_stdin();
    const auto exit = child->wait();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 0);
}

// A keeper that was stopped (SIGSTOP, a debugger) still follows an order to
// end what it holds, whether a handle or the ending of this process gives
// it: the order continues it, so a request's deadline holds.
TEST_F(ProcessTest, AStoppedKeeperStillEndsWhatItHolds)
{
    enum class Order { kill, end_all_jobs };
    for (const Order order : {Order::kill, Order::end_all_jobs}) {
        const char* name = order == Order::kill ? "kill()" : "end_all_jobs()";
        auto child = Child::spawn(shell("echo $$; sleep 300"));
        ASSERT_TRUE(child.has_value()) << child.error().message;
        ASSERT_EQ(first_number(*child), child->pid());
        const pid_t keeper = parent_of(child->pid());
        ASSERT_GT(keeper, 0);
        // Whatever the outcome, the keeper goes on before the handle ends.
        struct GoOn {
            pid_t keeper;
            ~GoOn() { ::kill(keeper, SIGCONT); }
        } go_on{keeper};
        ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
        std::string state;
        for (const auto give_up = Clock::now() + 20s; state != "T" && Clock::now() < give_up;) {
            std::this_thread::sleep_for(10ms);
            const auto fields = stat_fields(std::to_string(keeper));
            state = fields.empty() ? "" : fields[0];
        }
        ASSERT_EQ(state, "T") << name;

        if (order == Order::kill) {
            child->kill();
        } else {
            platform::process::end_all_jobs();
        }
        const auto exit = child->wait_until(Clock::now() + 10s);
        ASSERT_TRUE(exit.has_value()) << name << ": " << exit.error().message;
        if (!exit->has_value()) {
            ADD_FAILURE() << name << ": the stopped keeper held its program";
            continue;
        }
        EXPECT_EQ((*exit)->signal, SIGKILL) << name;
    }
}

// What a fatal signal does before the process ends: no handle is dropped,
// yet every child still running must go, with what it left behind.
TEST_F(ProcessTest, EndingAllJobsEndsEveryRunningChildAndWhatItLeftBehind)
{
    auto first = Child::spawn(shell(std::string(left_behind[0].script) + "; sleep 300"));
    auto second = Child::spawn(shell("echo $$; sleep 300"));
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_TRUE(second.has_value()) << second.error().message;
    const pid_t daemon = first_number(*first);
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(first_number(*second), second->pid());

    platform::process::end_all_jobs();

    // Ended and reaped before end_all_jobs returned: the handles only take
    // the report.
    EXPECT_FALSE(exists(daemon));
    for (Child* child : {&*first, &*second}) {
        EXPECT_FALSE(exists(child->pid())) << child->pid();
        const auto exit = child->try_wait();
        ASSERT_TRUE(exit.has_value()) << exit.error().message;
        ASSERT_TRUE(exit->has_value()) << "child " << child->pid() << " still runs";
        EXPECT_EQ((*exit)->signal, SIGKILL);
    }
}

// However this process ends, even by SIGKILL, the keepers learn of it and
// end what they hold: also when the SIGKILL is for its whole process group
// (a shell's `kill -9 %1`, `timeout -s KILL`, a CI runner's cancel) or for
// every process of its name (`killall -9`).
TEST_F(ProcessTest, EverythingEndsWhenThisProcessIsKilled)
{
    // The starter goes by this name, which no other process here has.
    static constexpr char starter_name[] = "qv-test-starter";
    enum class Kill { the_process, its_group, its_name };
    for (const Kill kill : {Kill::the_process, Kill::its_group, Kill::its_name}) {
        const char* name = kill == Kill::the_process ? "the process" : kill == Kill::its_group ? "its group" : "its name";
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t starter = ::fork();
        if (starter == 0) {
            ::close(report[0]);
            ::setpgid(0, 0);
            ::prctl(PR_SET_NAME, starter_name);
            auto child = Child::spawn(shell(std::string(left_behind[1].script) + "; echo $$; sleep 300"));
            if (!child) {
                ::_exit(1);
            }
            const pid_t pids[] = {first_number(*child), first_number(*child)};
            [[maybe_unused]] auto written = ::write(report[1], pids, sizeof pids);
            ::pause();
            ::_exit(2);
        }
        ::close(report[1]);
        pid_t pids[2] = {};
        const auto got = ::read(report[0], pids, sizeof pids);
        ::close(report[0]);
        if (kill == Kill::its_group) {
            ::kill(-starter, SIGKILL);
        } else if (kill == Kill::its_name) {
            // Killed back to back, the newest first: a keeper that went by
            // this name would go before it could learn of its starter's end.
            std::vector<pid_t> named;
            for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
                const std::string pid = entry.path().filename().string();
                std::ifstream comm(entry.path() / "comm");
                std::string comm_name;
                if (std::isdigit(static_cast<unsigned char>(pid[0])) && std::getline(comm, comm_name)
                    && comm_name == starter_name) {
                    named.push_back(std::stoi(pid));
                }
            }
            std::sort(named.rbegin(), named.rend());
            for (const pid_t pid : named) {
                ::kill(pid, SIGKILL);
            }
        } else {
            ::kill(starter, SIGKILL);
        }
        wait_status(starter);
        ASSERT_EQ(got, static_cast<ssize_t>(sizeof pids)) << name;
        for (const pid_t pid : pids) {
            const auto give_up = Clock::now() + 20s;
            while (exists(pid) && Clock::now() < give_up) {
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_FALSE(exists(pid)) << name << ": " << pid << " outlived the process that started it";
        }
    }
}

// Writes `text` to the file at `path`; false when it cannot.
bool write_text(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// What the let-go handlers were told, for the test that sets them.
std::mutex told_lock;
std::vector<platform::process::LetGo> told;
std::vector<platform::process::LetGoUntold> told_untold;

// A cgroup freezer of the test's own, which holds its processes past their
// SIGKILL, as the kernel holds a process stuck in an uninterruptible wait.
// At its end, what it holds is killed and thawed, and it is removed.
// `made()` is false where there is none.
class Freezer {
public:
    explicit Freezer(const std::string& name)
        : group_(std::filesystem::path("/sys/fs/cgroup/freezer") / (name + "-" + std::to_string(::getpid())))
    {
        made_ = std::filesystem::create_directory(group_, error_);
    }
    Freezer(const Freezer&) = delete;
    Freezer& operator=(const Freezer&) = delete;
    ~Freezer()
    {
        if (!made_) {
            return;
        }
        std::ifstream tasks(group_ / "tasks");
        for (pid_t pid = 0; tasks >> pid;) {
            ::kill(pid, SIGKILL);
        }
        thaw();
        // The group can go once its processes have.
        std::error_code ignored;
        for (int tries = 0; tries < 2000 && !std::filesystem::remove(group_, ignored); ++tries) {
            std::this_thread::sleep_for(10ms);
        }
    }

    bool made() const { return made_; }
    std::string why_not() const { return error_.message(); }

    bool add(pid_t pid) const { return write_text(group_ / "tasks", std::to_string(pid)); }

    // Freezes the group; true once the kernel says it is frozen.
    bool freeze() const
    {
        if (!write_text(group_ / "freezer.state", "FROZEN")) {
            return false;
        }
        std::string state;
        for (const auto give_up = Clock::now() + 20s; state != "FROZEN" && Clock::now() < give_up;) {
            std::this_thread::sleep_for(10ms);
            std::ifstream in(group_ / "freezer.state");
            std::getline(in, state);
        }
        return state == "FROZEN";
    }

    void thaw() const { write_text(state_file(), "THAWED"); }

    std::filesystem::path state_file() const { return group_ / "freezer.state"; }

private:
    std::filesystem::path group_;
    std::error_code error_;
    bool made_ = false;
};

// A process the keeper cannot end is let go after a grace, instead of
// holding its request for ever: the handle's end and the outputs, which the
// processes still hold, come all the same, and the handlers are told: of
// each of the first 64 one by one, then of how many more there were, so
// that a program that leaves thousands neither goes untold nor floods the
// user. Here the cgroup freezer holds the processes past their SIGKILL.
TEST_F(ProcessTest, WhatOutlivesItsSigkillIsLetGo)
{
    struct Row {
        int left;
        std::size_t told_one_by_one;
        std::size_t untold;
    };
    const Row rows[] = {{1, 1, 0}, {66, 64, 2}};
    platform::process::set_let_go_handler(
        [](const platform::process::LetGo& let_go) {
            const std::lock_guard lock(told_lock);
            told.push_back(let_go);
        },
        [](const platform::process::LetGoUntold& untold) {
            const std::lock_guard lock(told_lock);
            told_untold.push_back(untold);
        });
    for (const Row& row : rows) {
        const Freezer freezer("qv-test-let-go");
        if (!freezer.made()) {
            GTEST_SKIP() << "no cgroup freezer to hold a process past its SIGKILL (" << freezer.why_not() << ")";
        }
        {
            const std::lock_guard lock(told_lock);
            told.clear();
            told_untold.clear();
        }
        std::vector<pid_t> left;
        {
            auto child = Child::spawn(shell("for i in $(seq " + std::to_string(row.left)
                                            + "); do sleep 300 & echo $!; done; read -r _"));
            ASSERT_TRUE(child.has_value()) << child.error().message;
            for (int i = 0; i < row.left; ++i) {
                left.push_back(first_number(*child));
                ASSERT_GT(left.back(), 0) << row.left;
                // Frozen once it runs `sleep`, the name it is told by.
                std::string name;
                for (const auto give_up = Clock::now() + 20s; name != "sleep" && Clock::now() < give_up;) {
                    std::ifstream comm("/proc/" + std::to_string(left.back()) + "/comm");
                    std::getline(comm, name);
                    if (name != "sleep") {
                        std::this_thread::sleep_for(1ms);
                    }
                }
                ASSERT_EQ(name, "sleep") << left.back();
                ASSERT_TRUE(freezer.add(left.back())) << row.left;
            }
            ASSERT_TRUE(freezer.freeze()) << row.left;

            child->close_stdin();
            ASSERT_TRUE(child->wait().has_value());
            // The frozen processes hold standard output open.
            EXPECT_EQ(child->read_line(Stream::out, Clock::now() + 60s).status, LineStatus::closed);
        }

        for (const pid_t pid : left) {
            EXPECT_TRUE(exists(pid)) << pid;
        }
        const std::lock_guard lock(told_lock);
        ASSERT_EQ(told.size(), row.told_one_by_one) << row.left;
        for (const auto& let_go : told) {
            EXPECT_NE(std::find(left.begin(), left.end(), let_go.pid), left.end()) << let_go.pid;
            EXPECT_EQ(let_go.program, "sleep");
            EXPECT_EQ(let_go.uid, std::optional<uid_t>(::geteuid()));
            EXPECT_EQ(let_go.requester, "`/bin/sh`");
            EXPECT_FALSE(let_go.error.has_value());
        }
        if (row.untold == 0) {
            EXPECT_TRUE(told_untold.empty()) << row.left;
        } else {
            ASSERT_EQ(told_untold.size(), 1U) << row.left;
            EXPECT_EQ(told_untold[0].count, row.untold);
            EXPECT_EQ(told_untold[0].requester, "`/bin/sh`");
        }
    }
    platform::process::set_let_go_handler(nullptr, nullptr);
}

// A keeper killed between its program's start and the program's exec: the
// program runs on memory of this process (its stack, its plan, the word the
// kernel clears at its exec or end) until it has gone, so the start must not
// fail, and free that memory, before then. The program is held inside its
// exec by a page of its environment that is not there yet (userfaultfd) and
// frozen there, so that it outlives its parent-death signal as a program
// stuck in the kernel does; it execs a file no exec takes, so that it stays
// before its exec once the page is there.
TEST_F(ProcessTest, AStartWhoseKeeperWasKilledFailsOnlyOnceItsProgramHasGone)
{
    const Freezer freezer("qv-test-pre-exec");
    if (!freezer.made()) {
        GTEST_SKIP() << "no cgroup freezer to hold a process past its SIGKILL (" << freezer.why_not() << ")";
    }
    const UniqueFd faults(static_cast<int>(::syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK)));
    if (!faults) {
        GTEST_SKIP() << "no userfaultfd that takes the kernel's own faults: " << std::strerror(errno);
    }
    uffdio_api api{.api = UFFD_API, .features = UFFD_FEATURE_THREAD_ID, .ioctls = 0};
    ASSERT_EQ(::ioctl(faults.get(), UFFDIO_API, &api), 0) << std::strerror(errno);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* const pages = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    struct Unmap {
        void* pages;
        std::size_t size;
        ~Unmap() { ::munmap(pages, size); }
    } unmap{pages, 2 * page};
    char* const second = static_cast<char*>(pages) + page;
    uffdio_register held{.range = {.start = reinterpret_cast<std::uintptr_t>(second), .len = page},
                         .mode = UFFDIO_REGISTER_MODE_MISSING, .ioctls = 0};
    ASSERT_EQ(::ioctl(faults.get(), UFFDIO_REGISTER, &held), 0) << std::strerror(errno);
    // The entry's name ends the first page and its value begins the second:
    // this process, which only ever compares names, never reads there.
    static constexpr char name[] = "QV_HELD_EXEC=";
    char* const entry = second - (sizeof name - 1);
    std::memcpy(entry, name, sizeof name - 1);
    ASSERT_EQ(::putenv(entry), 0);
    struct Unset {
        ~Unset() { ::unsetenv("QV_HELD_EXEC"); }
    } unset;

    ScratchDir dir;
    const auto no_program = dir / "no-program";
    ASSERT_TRUE(write_text(no_program, "neither ELF nor a script\n"));
    std::filesystem::permissions(no_program, std::filesystem::perms::owner_all);
    std::atomic<bool> returned{false};
    auto start = std::async(std::launch::async, [&] {
        auto child = Child::spawn(Command{.program = no_program.string(), .stdin_mode = StdinMode::null});
        returned = true;
        return child;
    });

    pollfd fault{faults.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&fault, 1, 20'000), 1) << "the program never reached its environment";
    uffd_msg message{};
    ASSERT_EQ(::read(faults.get(), &message, sizeof message), static_cast<ssize_t>(sizeof message));
    ASSERT_EQ(message.event, UFFD_EVENT_PAGEFAULT);
    const auto program = static_cast<pid_t>(message.arg.pagefault.feat.ptid);
    const pid_t keeper = parent_of(program);
    ASSERT_GT(keeper, 0);
    ASSERT_NE(keeper, ::getpid());
    ASSERT_TRUE(freezer.add(program));
    // Asked first, so that the program stops on its way back from the exec,
    // which fails once the page is there.
    ASSERT_TRUE(write_text(freezer.state_file(), "FROZEN"));
    uffdio_zeropage there{.range = {.start = reinterpret_cast<std::uintptr_t>(second), .len = page}, .mode = 0,
                          .zeropage = 0};
    ::ioctl(faults.get(), UFFDIO_ZEROPAGE, &there);
    ASSERT_TRUE(freezer.freeze());
    ASSERT_TRUE(exists(program));

    ASSERT_EQ(::kill(keeper, SIGKILL), 0);
    // Well past the starter's look at its keeper, every 100 ms.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(returned) << "the start failed while its program still ran on its memory";
    freezer.thaw();
    ASSERT_EQ(start.wait_for(20s), std::future_status::ready);
    const auto child = start.get();
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().code, EIO);
}

TEST_F(ProcessTest, StartingAChildRunsNoForkHandlers)
{
    // fork() runs the fork handlers, which libraries register to take their
    // locks across it: in a process whose other threads hold them meanwhile
    // that costs, or hangs. The keeper and its program are started without.
    static std::atomic<int> forks{0};
    ::pthread_atfork([] { ++forks; }, nullptr, nullptr);
    const auto output = platform::process::run(shell("exit 0"));
    ASSERT_TRUE(output.has_value()) << output.error().message;
    EXPECT_EQ(forks.load(), 0);
}

TEST_F(ProcessTest, TheChildStartsWithNothingBlockedAndOnlyForeignIgnoresKept)
{
    // SIGUSR2 ignored as a caller such as `nohup` may leave a signal; SIGXFSZ
    // ignored by this process for itself; SIGTERM blocked in this thread.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction usr2_before {};
    ::sigaction(SIGUSR2, &ignore, &usr2_before);
    platform::ignore_sigxfsz();
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigset_t mask_before;
    ::pthread_sigmask(SIG_BLOCK, &blocked, &mask_before);

    const auto output =
        platform::process::run(Command{.program = "grep", .args = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}});
    ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    ::sigaction(SIGUSR2, &usr2_before, nullptr);
    ASSERT_TRUE(output.has_value()) << output.error().message;

    const auto& status = output->stdout_text;
    EXPECT_EQ(signal_mask(status, "SigBlk"), 0U) << status;
    const auto ignored = signal_mask(status, "SigIgn");
    EXPECT_TRUE(has_signal(ignored, SIGUSR2)) << status;
    EXPECT_FALSE(has_signal(ignored, SIGXFSZ)) << status;
    EXPECT_FALSE(has_signal(ignored, SIGPIPE)) << status;
}

TEST_F(ProcessTest, AChildOutlivesTheThreadThatStartedIt)
{
    std::optional<Child> child;
    std::thread([&child] {
        auto started = Child::spawn(shell("sleep 0.5; echo done"));
        if (started) {
            child.emplace(std::move(*started));
        }
    }).join();
    ASSERT_TRUE(child.has_value());
    const auto exit = child->wait();
    ASSERT_TRUE(exit.has_value()) << exit.error().message;
    EXPECT_EQ(exit->code, 0) << "the child ended with the thread that started it";
    EXPECT_EQ(child->read_line(Stream::out, Clock::now() + 20s).line.bytes, "done\n");
}

TEST_F(ProcessTest, AnOutputPastTheLimitKillsTheChildAndFailsTheRun)
{
    // A line that never ends: the run fails, naming the limit.
    const auto output = platform::process::run(shell("printf started; exec tr '\\0' x </dev/zero"));
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().code, EFBIG);
    EXPECT_EQ(output.error().message, "standard output exceeded the 256 MiB limit");

    // Lines without end on standard error, seen through the handle.
    auto child = Child::spawn(shell("exec tr '\\0' '\\n' </dev/zero >&2"));
    ASSERT_TRUE(child.has_value()) << child.error().message;
    const auto exit = child->wait();
    ASSERT_TRUE(exit.has_value()) << exit.error().message;
    EXPECT_EQ(exit->signal, SIGKILL);
    // The stream ends where it was cut; what it held is dropped.
    EXPECT_EQ(child->read_line(Stream::err).status, LineStatus::closed);
    const auto error = child->output_error();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, EFBIG);
    EXPECT_EQ(error->message, "standard error exceeded the 256 MiB limit");
    EXPECT_EQ(child->take_output().err.size(), 0U);
}

TEST_F(ProcessTest, BlankLinesCostNextToNothing)
{
    // Kept one by one, 8 Mi blank lines took dozens of bytes each.
    constexpr std::size_t size = 8 * 1024 * 1024;
    const long before = peak_resident_kib();
    auto child = Child::spawn(shell("head -c " + std::to_string(size) + " /dev/zero | tr '\\0' '\\n'"));
    ASSERT_TRUE(child.has_value()) << child.error().message;
    child->close_stdin();
    ASSERT_TRUE(child->wait().has_value());
    ASSERT_TRUE(child->wait_closed(Clock::now() + 60s));
    const auto captured = child->take_output();
    EXPECT_EQ(captured.out.size(), size);
    EXPECT_EQ(static_cast<std::size_t>(std::ranges::distance(captured.out.lines())), size);
    EXPECT_LT(peak_resident_kib() - before, 64 * 1024) << "KiB more at the peak";
}

// What a child wrote before it ended is its output, however late the reader
// gets a core: taking the output at once after the exit, while every core is
// busy, keeps all of it.
TEST_F(ProcessTest, OutputWrittenBeforeTheExitIsKeptWhenTakenAtOnce)
{
    std::atomic<bool> busy = true;
    std::vector<std::thread> load;
    for (unsigned i = 0; i < 2 * std::max(1U, std::thread::hardware_concurrency()); ++i) {
        load.emplace_back([&busy] {
            while (busy.load(std::memory_order_relaxed)) {
            }
        });
    }
    int lost = 0;
    for (int round = 0; round < 60; ++round) {
        auto child = Child::spawn(shell("printf 'the whole reply'; printf 'and its error' >&2"));
        ASSERT_TRUE(child.has_value()) << child.error().message;
        ASSERT_TRUE(child->wait().has_value());
        const auto captured = child->take_output();
        if (captured.out.text() != "the whole reply" || captured.err.text() != "and its error") {
            ++lost;
        }
    }
    busy = false;
    for (auto& thread : load) {
        thread.join();
    }
    EXPECT_EQ(lost, 0);
}

}  // namespace
