/*
 * These cases run real child processes through `launch_harness` and check the record it returns:
 * status, exit code, captured text, timed lines and the exact error sentence. The helpers `shell`
 * and `launch` build a spec and run it to its end on the calling thread, so a case that must
 * interrupt a run does so from a second thread. Other cases call `timed_lines` and
 * `resolve_harness_binary` directly, without starting a process. The fixture writes small launcher
 * files to a scratch folder and checks when a launcher is replaced by the program it names. The
 * last case runs the test binary again as its own child, because the state it changes would cancel
 * later launches in the same process.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fs/which.hpp"
#include "harness_test_support.hpp"
#include "io/runner/launch.hpp"
#include "os/env.hpp"
#include "os/signals.hpp"
#include "process/process.hpp"
#include "time/rfc3339.hpp"

namespace {

using namespace std::chrono_literals;
using tavrin_core::domain::events::Status;
using tavrin_core::io::process::Clock;
using tavrin_core::io::run::CancelToken;
using tavrin_core::io::runner::LaunchContext;
using tavrin_core::io::runner::LaunchSpec;
using tavrin_core::io::runner::ProcessRun;
namespace runner = tavrin_core::io::runner;

// The script is a single argument after `-c`, so sh does the splitting, quoting and redirection.
// Fields of the spec not named here keep their defaults, and a case sets the ones it needs on the
// returned copy.
LaunchSpec shell(std::string script)
{
    return LaunchSpec{.argv = {"sh", "-c", std::move(script)}};
}

// Blocks until the run is over. Without a second argument the token is a fresh one that nothing
// cancels.
ProcessRun launch(const LaunchSpec& spec, CancelToken cancel = CancelToken())
{
    return runner::launch_harness(spec, LaunchContext{.cancel = std::move(cancel)});
}

TEST(HarnessLaunch, AProgramThatCannotStartIsASpawnErrorNamedAsPlanned)
{
    // The name has no slash, so it is searched for on the path and not found; error 2 in the
    // expected text is ENOENT.
    const ProcessRun run = launch(LaunchSpec{.argv = {"tavrin-test-no-such-harness", "-p", "hi"}});
    EXPECT_EQ(run.status, Status::spawn_error);
    EXPECT_EQ(run.error,
              "failed to spawn `tavrin-test-no-such-harness`: No such file or directory (os error 2). "
              "Suggestion: check the binary exists and is executable (try `tavrin detect`)");
    // No process ever ran, so there is no code to report. An empty optional keeps this apart from
    // a real exit with 0.
    EXPECT_FALSE(run.exit_code);
    EXPECT_TRUE(run.stdout_text.empty());
    EXPECT_TRUE(run.stdout_lines.empty());
    // Both stamps must be filled in even when nothing started, so that a reader of the record can
    // rely on them for any status.
    EXPECT_TRUE(platform::time::validate_rfc3339_millis(run.started_at));
    EXPECT_TRUE(platform::time::validate_rfc3339_millis(run.finished_at));
}

TEST(HarnessLaunch, ExitCodesAndInputAndTimedLines)
{
    // `cat` returns only at the end of its input, so this run finishes only if the launcher closes
    // the child's stdin after writing the bytes. `printf` then adds text without a line feed, and
    // 4 is a code the shell does not produce for its own errors here.
    LaunchSpec spec = shell("cat; printf 'tail'; exit 4");
    spec.stdin_bytes = "one\ntwo\n";
    const ProcessRun run = launch(spec);
    EXPECT_EQ(run.status, Status::nonzero);
    EXPECT_EQ(run.exit_code, 4);
    EXPECT_FALSE(run.error);
    EXPECT_EQ(run.stdout_text, "one\ntwo\ntail");
    // Two lines come from the input and the unterminated `tail` counts as a third. This is an
    // ASSERT because index 2 is read next.
    ASSERT_EQ(run.stdout_lines.size(), 3U);
    EXPECT_EQ(run.stdout_lines[2].bytes, "tail");
    const auto started = platform::time::normalize_rfc3339(run.started_at);
    ASSERT_TRUE(started);
    for (std::size_t i = 0; i < run.stdout_lines.size(); ++i) {
        const auto& line = run.stdout_lines[i];
        // Elapsed times count from the start of the run, so none may exceed the whole duration,
        // and they may not decrease from one line to the next. Equal values are allowed, since
        // several lines can arrive in one read.
        EXPECT_LE(line.elapsed_ms, run.duration_ms);
        if (i > 0) {
            EXPECT_LE(run.stdout_lines[i - 1].elapsed_ms, line.elapsed_ms);
        }
        EXPECT_TRUE(platform::time::validate_rfc3339_millis(line.observed_at)) << line.observed_at;
    }

    const ProcessRun ok = launch(shell("exit 0"));
    EXPECT_EQ(ok.status, Status::ok);
    EXPECT_EQ(ok.exit_code, 0);
}

TEST(HarnessLaunch, ATimeOutEndsTheGroupAndKeepsEarlierOutput)
{
    // The background `sleep` inherits stdout. Killing only `sh` would leave that descendant
    // holding the pipe open for a minute, so the whole group has to end for the output to close.
    LaunchSpec spec = shell("echo before; sleep 60 & sleep 60");
    // A fraction is used on purpose of the message check below: 1500 ms is printed as `1s`, so the
    // text shows whole seconds, cut and not rounded up.
    spec.timeout = 1500ms;
    const auto begun = Clock::now();
    const ProcessRun run = launch(spec);
    // The bound sits far above the time-out and far below the 60 seconds of the sleeps, so a slow
    // machine passes and a launch that waited for the children fails.
    EXPECT_LT(Clock::now() - begun, 30s);
    EXPECT_EQ(run.status, Status::timeout);
    EXPECT_FALSE(run.exit_code);
    EXPECT_EQ(run.stdout_text, "before\n");
    EXPECT_EQ(run.error, "`sh` exceeded the 1s timeout and was killed. Suggestion: raise --timeout or simplify the prompt");

    LaunchSpec untimed = shell("sleep 0.3");
    // If zero were taken as a real limit, the run would end as a timeout before the 0.3 seconds
    // were over.
    untimed.timeout = 0s;
    EXPECT_EQ(launch(untimed).status, Status::ok) << "a zero time-out is none";
}

TEST(HarnessLaunch, AnOutputPastTheLimitIsASpawnErrorNamingIt)
{
    // `exec` puts `tr` in the place of the shell, and it turns an endless run of zero bytes into
    // one line that never ends. The short line before it is complete, yet the checks below expect
    // it to be dropped too.
    const ProcessRun run = launch(shell("printf 'one line\\n'; exec tr '\\0' x </dev/zero"));
    EXPECT_EQ(run.status, Status::spawn_error);
    EXPECT_FALSE(run.exit_code);
    EXPECT_EQ(run.error,
              "`sh` was killed: standard output exceeded the 256 MiB limit. "
              "Suggestion: simplify the prompt or split the task so the harness writes less");
    // What is left of the cut output is nobody's answer.
    EXPECT_TRUE(run.stdout_text.empty());
    EXPECT_TRUE(run.stdout_lines.empty());
}

TEST(HarnessLaunch, CancellingTheRunEndsTheChild)
{
    // Copies of a token share one state: the thread cancels the copy it captured, and the launch
    // sees that through another copy.
    CancelToken token;
    std::thread canceller([token] {
        // The pause lets the child start first, so that a running process is cancelled.
        std::this_thread::sleep_for(200ms);
        token.cancel();
    });
    const auto begun = Clock::now();
    const ProcessRun run = launch(shell("sleep 60"), token);
    // Destroying a thread that is still joinable ends the whole program, so the join comes before
    // the test can leave this scope.
    canceller.join();
    EXPECT_LT(Clock::now() - begun, 30s);
    EXPECT_EQ(run.status, Status::cancelled);
    EXPECT_EQ(run.error,
              "`sh` was cancelled: tavrin terminated it and its descendants before it finished. "
              "Suggestion: re-run when the work should complete");
}

TEST(HarnessLaunch, WorkingDirectoryAndEnvironment)
{
    const auto here = std::filesystem::current_path();
    struct Row {
        const char* name;
        std::optional<std::filesystem::path> cwd;
        std::vector<std::pair<std::string, std::string>> env;
        std::string expected;
    };
    // A relative folder is joined to the current one without being tidied: from `/a/b`, `.` gives
    // a PWD of `/a/b/.`. The last row shows that the caller's settings are applied after PWD is
    // derived from the folder, so an explicit PWD wins.
    const Row rows[] = {
        {"relative", ".", {}, (here / ".").string() + "\n"},
        {"absolute", "/tmp", {}, "/tmp\n"},
        {"set after PWD", "/tmp", {{"PWD", "/elsewhere"}}, "/elsewhere\n"},
    };
    for (const Row& row : rows) {
        // Not a shell: it would put its own idea of PWD in place.
        LaunchSpec spec{.argv = {"printenv", "PWD"}};
        spec.cwd = row.cwd;
        spec.env = row.env;
        EXPECT_EQ(launch(spec).stdout_text, row.expected) << row.name;
    }

    // `${NAME-unset}` falls back only when the variable is absent. One that is set but empty would
    // print nothing, so a removal cannot be confused with an empty value.
    LaunchSpec spec = shell("printf '%s|%s' \"${TAVRIN_TEST_SET-unset}\" \"${HOME-unset}\"");
    // The list may name a variable twice. `a` is overwritten by `b`, and HOME is first set to `/h`
    // and then removed, which gives `b|unset`.
    spec.env = {{"TAVRIN_TEST_SET", "a"}, {"TAVRIN_TEST_SET", "b"}, {"HOME", "/h"}};
    spec.env_remove = {"HOME"};
    EXPECT_EQ(launch(spec).stdout_text, "b|unset") << "later settings win; removals come last";
}

TEST(HarnessLaunch, LineStampsFollowTheStartAndNeverPrecedeIt)
{
    const auto start = Clock::now();
    platform::process::StreamOutput lines;
    // A line stamped before the start must not give a negative offset, which would wrap in an
    // unsigned count. Its 5 seconds are cut to 0, so it carries the start's own wall-clock time.
    lines.append("early\n", start - 5s);
    lines.append("late\n", start + 1500ms);
    lines.close(start + 2s);
    // The last argument is the wall-clock start in milliseconds since the Unix epoch, and each
    // stamp is that plus the line's offset: 1'000'000'000'000 + 1500 is 01:46:41.500.
    const auto timed = runner::timed_lines(lines, start, 1'000'000'000'000);
    ASSERT_EQ(timed.size(), 2U);
    EXPECT_EQ(timed[0].elapsed_ms, 0U);
    EXPECT_EQ(timed[0].observed_at, "2001-09-09T01:46:40.000Z");
    EXPECT_EQ(timed[1].elapsed_ms, 1500U);
    EXPECT_EQ(timed[1].observed_at, "2001-09-09T01:46:41.500Z");
    EXPECT_EQ(timed[1].bytes, "late\n");
}

// A batch launcher in a scratch folder, as a package manager writes one: it
// runs `real` beside it with one leading argument before the caller's.
class BatchLauncher : public ::testing::Test {
protected:
    // In a batch file `%~dp0` stands for the folder of the file itself and `%*` for all the
    // caller's arguments. The line ends in CR LF, as batch files do.
    static constexpr std::string_view launch_line = "@\"%~dp0/real\" --from-launcher %*\r\n";

    // `printf` repeats its format for each argument, so `real` prints every argument followed by a
    // bar and shows exactly where one ends. It needs the execute permission because one case
    // really runs it.
    void SetUp() override
    {
        write(dir() / "real", "#!/bin/sh\nprintf '%s|' \"$@\"\n");
        std::filesystem::permissions(dir() / "real", std::filesystem::perms::owner_all);
    }

    // Creates missing parent folders, which the row with a folder in its launcher name needs.
    // Binary mode keeps CR LF as given, and the temporary stream is closed at the end of the
    // statement, so the file is complete before anything reads it.
    static void write(const std::filesystem::path& path, std::string_view bytes)
    {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    const std::filesystem::path& dir() const { return scratch_.path(); }

    harness_test::ScratchDir scratch_;
};

TEST_F(BatchLauncher, ArgumentsWithLineBreaksSkipTheLauncher)
{
    enum class Kind { file, folder, missing };
    struct Row {
        const char* name;
        std::string launcher;  // relative to the scratch folder
        Kind kind;
        std::string text;
        std::vector<std::string> args;
        bool resolved;  // the launcher's program runs instead of the launcher
    };
    const std::string lf = "a\nb";
    // A launcher is skipped only when an argument holds a line feed or carriage return, the name
    // ends in `.cmd` or `.bat` in either case, and the text is one that can be understood. The
    // rows marked false each break one of these conditions or make the path or the file unreadable
    // as text. The literal with `\xe9` is split in two because a hex escape takes in all hex
    // digits after it, and `a` is one.
    const Row rows[] = {
        {"line feed through .cmd", "tool.cmd", Kind::file, std::string(launch_line), {lf, "c"}, true},
        {"carriage return through .bat", "tool.bat", Kind::file, std::string(launch_line), {"c", "a\rb"}, true},
        {"upper-case extension", "TOOL.CMD", Kind::file, std::string(launch_line), {lf}, true},
        {"no line break keeps the launcher", "tool.cmd", Kind::file, std::string(launch_line), {"a", "b"}, false},
        {"not a launcher", "plain.cmd", Kind::file, "@echo off\r\nnode cli.js\r\n", {lf}, false},
        {"launcher text not UTF-8", "latin.cmd", Kind::file, "@\"%~dp0/r\xe9" "al\" %*\r\n", {lf}, false},
        {"folder name not UTF-8", "\xff/tool.cmd", Kind::file, std::string(launch_line), {lf}, false},
        {"missing file", "absent.cmd", Kind::missing, "", {lf}, false},
        {"a folder in its place", "folder.cmd", Kind::folder, "", {lf}, false},
        {"no extension", "tool", Kind::file, std::string(launch_line), {lf}, false},
        {"a dot name has no extension", ".cmd", Kind::file, std::string(launch_line), {lf}, false},
        {"another extension", "tool.sh", Kind::file, std::string(launch_line), {lf}, false},
    };
    for (const Row& row : rows) {
        const std::filesystem::path launcher = dir() / row.launcher;
        if (row.kind == Kind::file) {
            write(launcher, row.text);
        } else if (row.kind == Kind::folder) {
            std::filesystem::create_directories(launcher);
        }
        // The first element names the program, as in a normal argv; the function hands it back
        // apart from the arguments.
        std::vector<std::string> argv{launcher.string()};
        argv.insert(argv.end(), row.args.begin(), row.args.end());

        auto [program, args] = runner::resolve_harness_binary(argv);
        if (row.resolved) {
            // For the first row the result is `real` with `--from-launcher`, `a\nb` and `c`: the
            // launcher's own argument goes in front and the caller's follow unchanged.
            std::vector<std::string> expected{"--from-launcher"};
            expected.insert(expected.end(), row.args.begin(), row.args.end());
            EXPECT_EQ(program, (dir() / "real").string()) << row.name;
            EXPECT_EQ(args, expected) << row.name;
        } else {
            // When nothing is resolved, the input comes back as it was and no error is raised,
            // even for a missing file or a folder.
            EXPECT_EQ(program, launcher.string()) << row.name;
            EXPECT_EQ(args, row.args) << row.name;
        }
    }
}

TEST_F(BatchLauncher, ABareProgramNameIsLookedUpOnTheSearchPath)
{
    // A second launcher form: an echo line first, `%dp0%` for the folder, and an interpreter given
    // by bare name. `cli.sh` is never written, so its path is only put together and need not
    // exist.
    write(dir() / "tool.cmd", "@ECHO off\r\nsh \"%dp0%/cli.sh\" %*\r\n");
    // The test looks `sh` up by itself, so the expected path fits whatever machine it runs on.
    const auto sh = platform::fs::find_executable("sh");
    ASSERT_TRUE(sh);
    auto [program, args] = runner::resolve_harness_binary(std::vector<std::string>{(dir() / "tool.cmd").string(), "x\ny"});
    EXPECT_EQ(program, sh->string());
    EXPECT_EQ(args, (std::vector<std::string>{(dir() / "cli.sh").string(), "x\ny"}));
}

TEST_F(BatchLauncher, TheLaunchersProgramGetsTheLineBreakIntact)
{
    write(dir() / "tool.cmd", launch_line);
    // The whole way from launcher to child. A bar after `one` would show that the argument had
    // been split at its line break.
    const ProcessRun run = launch(LaunchSpec{.argv = {(dir() / "tool.cmd").string(), "one\ntwo"}});
    EXPECT_EQ(run.status, Status::ok) << run.error.value_or("");
    EXPECT_EQ(run.stdout_text, "--from-launcher|one\ntwo|");
}

// The interrupt flag is process-wide and never clears, so this case runs the
// test program again with a marker in its environment and only that copy
// takes the interrupt.
constexpr std::string_view interrupted_role = "TAVRIN_TEST_INTERRUPTED_CHILD";

TEST(HarnessLaunch, AfterAConsoleInterruptEveryLaunchIsCancelled)
{
    // Only the copy started further down has the marker, so this branch runs in the child and the
    // rest in the parent.
    if (platform::env::var_os(interrupted_role)) {
        std::thread interrupter([] {
            std::this_thread::sleep_for(200ms);
            platform::console_event(0);
        });
        const ProcessRun running = launch(shell("sleep 60"));
        interrupter.join();
        EXPECT_EQ(running.status, Status::cancelled);
        // The flag stays: a later launch is ended at once, with a fresh token.
        LaunchSpec later = shell("sleep 60");
        // Turns a lost flag into a quick failure: the run would then end as a timeout and not as
        // cancelled, well before the sleep is over.
        later.timeout = 30s;
        EXPECT_EQ(launch(later).status, Status::cancelled);
        // Without this return the child would go on to start another copy of itself.
        return;
    }
    // The filter is built from the running test's own names, so renaming the case cannot leave the
    // child running some other one.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    platform::process::Command again{
        .program = "/proc/self/exe",
        .args = {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
        .env_set = {{std::string(interrupted_role), "1"}},
        .stdin_mode = platform::process::StdinMode::null,
    };
    auto output = platform::process::run(again, {}, 120s);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    EXPECT_EQ(output->exit.code, 0) << output->stdout_text << output->stderr_text;
    // A filter that matches no test can also exit with 0, so the summary must show that one test
    // really ran.
    EXPECT_NE(output->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << output->stdout_text;
}

}  // namespace
