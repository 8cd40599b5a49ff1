/*
 * Real shell scripts run under `run_controlled_turn`, which hands each output line to the event
 * sink while the child is still running and then returns the same kind of record as a plain
 * launch. The cases cover the ways a turn can end: the child's own exit, too much output, a stop
 * asked for by the sink, cancellation, a time-out and a program that cannot start. Elapsed-time
 * bounds of 30 seconds against sleeps of 60 show that the turn does not wait for processes left
 * behind.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/runner/live_turn.hpp"
#include "run_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using tavrin_core::domain::events::ActionEvent;
using tavrin_core::domain::events::Status;
using tavrin_core::io::run::CancelToken;
using tavrin_core::io::runner::LaunchContext;
using tavrin_core::io::runner::LaunchSpec;
using tavrin_core::io::runner::LineContext;
using tavrin_core::io::runner::ProcessRun;
namespace runner = tavrin_core::io::runner;

// The JSON has no single quote in it, so the tests can put it between single quotes in a shell
// script as it is. A constant that did would break those scripts.
const std::string text_and_tool =
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"looking"},{"type":"tool_use","id":"t1","name":"Read","input":{}}]}})";
const std::string tool_result =
    R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})";

// Records kinds only, as indexes play no part in these cases. Returning true asks for the turn to
// be stopped.
struct RecordingSink : tavrin_core::io::run::EventSink {
    std::vector<std::string> seen;
    std::size_t stop_after = 1000;
    bool on_event(std::string_view, const ActionEvent& event) override
    {
        seen.push_back(event.kind);
        return seen.size() >= stop_after;
    }
};

// The line context lives on this frame, which is enough because the call returns only after the
// turn is over. The sink belongs to the caller, who reads it afterwards.
ProcessRun live(const std::string& script, RecordingSink& sink, CancelToken cancel = CancelToken())
{
    LineContext lines{.harness = "claude-code", .sink = &sink};
    return runner::run_controlled_turn(LaunchSpec{.argv = {"sh", "-c", script}}, LaunchContext{.cancel = cancel},
                                       lines);
}

TEST(LiveTurn, LinesReachTheSinkWhileTheHarnessRuns)
{
    // The last line has no line feed and the first ends in CR LF; both are
    // read as JSON.
    RecordingSink sink;
    // The JSON is passed as an argument to `%s` and not as the format, so `printf` leaves its
    // characters alone and only the `\r\n` in the format is turned into bytes.
    const ProcessRun run = live("printf '%s\\r\\n' '" + text_and_tool + "'; printf '%s' '" + tool_result + "'", sink);
    EXPECT_EQ(run.status, Status::ok);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"message", "tool_call", "tool_result"}));
    ASSERT_EQ(run.stdout_lines.size(), 2U);
    // The record keeps the line ending as it was received, even though the line was understood as
    // JSON.
    EXPECT_TRUE(run.stdout_lines[0].bytes.ends_with("\r\n"));
}

TEST(LiveTurn, AnOutputPastTheLimitEndsTheTurnAsASpawnError)
{
    // The first line is delivered while the harness runs; the next one
    // never ends.
    RecordingSink sink;
    const ProcessRun run = live("printf '%s\\n' '" + text_and_tool + "'; exec tr '\\0' x </dev/zero", sink);
    EXPECT_EQ(run.status, Status::spawn_error);
    EXPECT_FALSE(run.exit_code);
    EXPECT_EQ(run.error,
              "`sh` was killed: standard output exceeded the 256 MiB limit. "
              "Suggestion: simplify the prompt or split the task so the harness writes less");
    // Events already delivered cannot be taken back, so the sink keeps both although the run
    // itself ends in an error.
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"message", "tool_call"}));
}

TEST(LiveTurn, ASinkThatAsksToStopEndsTheTurnAtOnce)
{
    RecordingSink sink;
    sink.stop_after = 1;
    const auto start = std::chrono::steady_clock::now();
    // Both sleeps would outlast the bound, the background one even if only `sh` were ended, so the
    // stop has to reach the descendants' hold on the output.
    const ProcessRun run = live("printf '%s\\n' '" + text_and_tool + "'; sleep 60 & sleep 60", sink);
    // A stop by the sink is a success and not an error, but the child was ended before it could
    // exit. Code that sees `ok` must therefore still allow for a missing exit code.
    EXPECT_EQ(run.status, Status::ok);
    EXPECT_FALSE(run.exit_code);
    EXPECT_FALSE(run.error);
    // The tool call on the same line was not delivered.
    EXPECT_EQ(sink.seen, std::vector<std::string>{"message"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(LiveTurn, ADescendantHoldingTheOutputDoesNotHoldTheTurn)
{
    RecordingSink sink;
    const auto start = std::chrono::steady_clock::now();
    // `sh` exits with 3 at once while the background sleep keeps the write end of the pipe.
    // Waiting for the end of output would take a minute, so the shell's own exit has to end the
    // turn.
    const ProcessRun run = live("printf '%s\\n' '" + tool_result + "'; sleep 60 & exit 3", sink);
    EXPECT_EQ(run.status, Status::nonzero);
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(LiveTurn, CancellationAndTimeOutEndTheChild)
{
    RecordingSink sink;
    CancelToken token;
    // The token is cancelled before the launch, so the turn has to look at its state and not only
    // wait for a change. The result reads the same as for a cancel in mid-run.
    token.cancel();
    const ProcessRun cancelled = live("sleep 60", sink, token);
    EXPECT_EQ(cancelled.status, Status::cancelled);
    EXPECT_EQ(cancelled.error,
              "`sh` was cancelled: tavrin terminated it and its descendants before it finished. Suggestion: re-run when the work should complete");

    // One context serves the next three runs. None of them prints a line, so nothing carries over
    // between them.
    LineContext lines{.harness = "claude-code", .sink = &sink};
    const ProcessRun timed = runner::run_controlled_turn(
        LaunchSpec{.argv = {"sh", "-c", "sleep 60"}, .timeout = 1s}, LaunchContext{}, lines);
    EXPECT_EQ(timed.status, Status::timeout);
    EXPECT_EQ(timed.error, "`sh` exceeded the 1s timeout and was killed. Suggestion: raise --timeout or simplify the prompt");
    // The knob changes only the advice in the message: the first run names the `--timeout` flag,
    // this one the setting and its environment variable. Limit and status work the same way.
    const ProcessRun set = runner::run_controlled_turn(
        LaunchSpec{.argv = {"sh", "-c", "sleep 60"},
                   .timeout = 1s,
                   .timeout_knob = tavrin_core::domain::config::Knob::setting},
        LaunchContext{}, lines);
    EXPECT_EQ(set.error, "`sh` exceeded the 1s timeout and was killed. Suggestion: raise the `timeout` setting "
                         "(tavrin.toml or TAVRIN_TIMEOUT) or simplify the prompt")
        << "a caller without the flag";

    const ProcessRun missing = runner::run_controlled_turn(
        LaunchSpec{.argv = {"tavrin-test-no-such-harness"}}, LaunchContext{}, lines);
    EXPECT_EQ(missing.status, Status::spawn_error);
}

}  // namespace
