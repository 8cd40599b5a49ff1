#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "domain/harness/harness_descriptor.hpp"
#include "fs/read_file.hpp"
#include "io/run/steered_candidate.hpp"
#include "io/runner/live_turn.hpp"
#include "os/signals.hpp"
#include "process/child.hpp"
#include "scratch_dir.hpp"

using namespace std::chrono_literals;
using namespace tavrin_core::io::run;
using tavrin_core::domain::config::PermissionMode;
using tavrin_core::domain::events::Status;
using tavrin_core::domain::harness::ControlShape;
using tavrin_core::domain::harness::find_descriptor;
using tavrin_core::domain::signals::FailureKind;
namespace fs = std::filesystem;

namespace {

ControlServerCandidate candidate_for(const char* harness, std::optional<std::string> model = std::nullopt)
{
    // The harness name doubles as the program, but the live callbacks here spawn /bin/sh
    // themselves, so no real harness needs to be installed.
    return {.descriptor = find_descriptor(harness), .program = harness, .model = std::move(model)};
}

// The values are recognisable on purpose: a test that later sees "from-output" or "from output"
// knows the dialogue did not overwrite them.
RunResult output_result(const char* harness)
{
    RunResult result;
    result.harness = harness;
    result.status = Status::ok;
    result.exit_code = 0;
    result.text = "from output";
    result.text_source = "json:output";
    result.session_id = "from-output";
    return result;
}

// A steered live turn the way the launcher runs one: a child answering by a
// shell `case` table (logging every line it reads to $LOG), its standard
// input handed to the turn, each output line offered to the turn before the
// live-event path, which only records what it saw.
class SteeredTurns : public testing::Test {
protected:
    // The returned callback holds the fixture by pointer and the harness name as a bare pointer,
    // so it must not outlive the test and the name should be a literal. The answers are copied.
    // They are the arms of the `case`; a line that matches no arm is logged and gets no reply.
    SteeredLiveTurn turn_of(const char* harness, std::string answers)
    {
        return [this, harness, answers](TurnControl& control, std::string_view prompt) {
            ++live_turns;
            // `IFS=` and `read -r` keep blanks and backslashes intact, so the log can be compared
            // byte for byte. Logging comes before the `case`, so a request is on record before its
            // answer can be seen. The loop, and with it the shell, ends when its input closes.
            const std::string script = "while IFS= read -r line; do printf '%s\\n' \"$line\" >> \"$LOG\"; case "
                                       "\"$line\" in " +
                                       answers + " esac; done";
            auto child = platform::process::Child::spawn(
                {.program = "/bin/sh", .args = {"-c", script}, .env_set = {{"LOG", log().string()}}});
            EXPECT_TRUE(child);
            // The turn takes over the child's input, so closing it is the turn's decision.
            open_steered_turn(control, std::move(*child->take_stdin()), prompt);
            ended_by_turn = false;
            for (;;) {
                // The deadline is renewed for each line. A script sitting in `sleep 600` after a
                // missed end therefore leaves the loop after 30 seconds with ended_by_turn still
                // false, instead of hanging the test.
                const auto read = child->read_line(platform::process::Stream::out,
                                                   platform::process::Clock::now() + 30s);
                if (read.status != platform::process::LineStatus::line) {
                    break;
                }
                std::string line = read.line.bytes;
                while (line.ends_with('\n') || line.ends_with('\r')) {
                    line.pop_back();
                }
                // The recorder answers false for each line, so a true result here comes from the
                // turn itself.
                if (offer_steered_line(control, line, [this](std::string_view seen) {
                        live_lines.emplace_back(seen);
                        return false;
                    })) {
                    ended_by_turn = true;
                    break;
                }
            }
            // Needed on both ways out of the loop, since a script may still be sleeping when its
            // turn is over.
            child->kill();
            // The set {4, 5} is a marker, there to show that the callback's written set reaches
            // the caller unchanged.
            return ControlledResult{output_result(harness), {4, 5}};
        };
    }

    fs::path log() const { return dir_ / "received"; }
    // A log that was never created reads as an empty string, the same as a harness that received
    // nothing.
    std::string received() const { return platform::read_file(log()).value_or(""); }

    int live_turns = 0;
    bool ended_by_turn = false;
    std::vector<std::string> live_lines;

private:
    // GoogleTest builds a new fixture for each test, so logs from different tests do not mix.
    test_support::ScratchDir dir_;
};

TEST_F(SteeredTurns, ACodexTurnResumesItsSessionAndStopsAtTheTurnsEndWithoutTheHarnessExiting)
{
    // The binding for "codex" is what leads to thread/resume with th-9 rather than thread/start.
    // Prompts are picked by candidate index: index 1 gives "fix it", while index 0 has none.
    ControlContext context{.working_dir = "/w",
                           .session_binding = std::pair<std::string, std::string>{"codex", "th-9"},
                           .candidate_prompts = {std::nullopt, "fix it"},
                           .permission_mode = PermissionMode::bypass};
    // After the turn completes the child stays busy: only the turn's end can
    // stop this harness.
    const auto live = turn_of("codex", R"(*'"method":"initialize"'*) echo '{"id":1,"result":{}}';;
        *'"method":"thread/resume"'*) echo '{"id":2,"result":{"thread":{"id":"th-9"},"model":"gpt-5"}}';;
        *'"method":"turn/start"'*) echo '{"method":"item/agentMessage/delta","params":{"itemId":"m","delta":"done"}}'; echo '{"method":"turn/completed","params":{}}'; sleep 600;;)");
    const ControlledResult outcome = steer_candidate(context, 1, "codex", candidate_for("codex", "gpt-5"), live);

    EXPECT_TRUE(ended_by_turn);
    // Comparing the whole log pins the order as well as the content. Requests take ids 1, 2 and 3,
    // which the scripted answers must match; the `initialized` notification has no id and uses up
    // no number. Bypass mode shows up as approval "never" and the full-access sandbox.
    EXPECT_EQ(received(),
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"tavrin","title":"tavrin","version":"0.24.0"}}}
{"jsonrpc":"2.0","method":"initialized","params":{}}
{"jsonrpc":"2.0","id":2,"method":"thread/resume","params":{"cwd":"/w","approvalPolicy":"never","model":"gpt-5","threadId":"th-9"}}
{"jsonrpc":"2.0","id":3,"method":"turn/start","params":{"threadId":"th-9","cwd":"/w","input":[{"type":"text","text":"fix it"}],"approvalPolicy":"never","sandboxPolicy":{"type":"dangerFullAccess"},"model":"gpt-5"}}
)");
    // The live path still saw the line that ended the turn.
    ASSERT_FALSE(live_lines.empty());
    EXPECT_EQ(live_lines.back(), R"({"method":"turn/completed","params":{}})");

    EXPECT_EQ(outcome.written, (std::set<std::uint64_t>{4, 5}));
    EXPECT_EQ(outcome.result.status, Status::ok);
    // Replaces "from-output"; the text below likewise comes from the single delta, "done", and not
    // from the output.
    EXPECT_EQ(outcome.result.session_id, "th-9");
    EXPECT_EQ(outcome.result.observed_model, "gpt-5");
    EXPECT_EQ(outcome.result.text, "done");
    EXPECT_EQ(outcome.result.text_source, "jsonrpc:codex-app-server");
    // The handle is left with no turn for the next candidate.
    EXPECT_FALSE(context.turn_handle->is_dialogue());
    EXPECT_EQ(context.turn_handle->mechanism_kind(), ControlShape::codex_app_server);
}

TEST_F(SteeredTurns, AModelMismatchRefusesTheTurn)
{
    ControlContext context{.working_dir = "/w", .candidate_prompts = {"go"}};
    const auto live = turn_of("codex", R"(*'"method":"initialize"'*) echo '{"id":1,"result":{}}';;
        *'"method":"thread/start"'*) echo '{"id":2,"result":{"thread":{"id":"th-1"},"model":"o3"}}';;)");
    // With no session binding the thread is started afresh. gpt-5 is asked for and the thread
    // reports o3, so the turn is refused at answer 2, before the prompt is sent.
    const ControlledResult outcome = steer_candidate(context, 0, "codex", candidate_for("codex", "gpt-5"), live);
    EXPECT_TRUE(ended_by_turn);
    // "thread/start" does not contain "turn/start", so the search cannot match the request that
    // was sent.
    EXPECT_EQ(received().find("turn/start"), std::string::npos) << received();
    EXPECT_EQ(outcome.result.status, Status::nonzero);
    EXPECT_EQ(outcome.result.failure_kind, FailureKind::model_mismatch);
    // The callback reported exit code 0 and ok; the refusal clears the first and replaces the
    // second.
    EXPECT_EQ(outcome.result.exit_code, std::nullopt);
}

TEST_F(SteeredTurns, StdinFramesLeaveTheEndToTheHarnessAndTheOutput)
{
    ControlContext context{.working_dir = "/w", .candidate_prompts = {"hello"}};
    // The harness answers its one frame with a result and ends once its
    // input closes.
    const auto live = turn_of("claude-code", R"(*) echo '{"type":"result","subtype":"success"}';;)");
    const ControlledResult outcome = steer_candidate(context, 0, "claude-code", candidate_for("claude-code"), live);

    // The result line does not end the turn here. The loop stops because the closed input ends the
    // shell, and its output with it.
    EXPECT_FALSE(ended_by_turn);
    EXPECT_EQ(received(), R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"hello"}]}}
)");
    EXPECT_EQ(live_lines, std::vector<std::string>{R"({"type":"result","subtype":"success"})"});
    // No dialogue: the output's findings stay.
    EXPECT_EQ(outcome.result, output_result("claude-code"));
}

TEST_F(SteeredTurns, ControlServerCandidatesNeverRunALiveTurn)
{
    ControlContext context{.working_dir = "/w", .candidate_prompts = {"p"}};
    // A model without a provider is refused before any server is leased.
    const ControlledResult outcome =
        steer_candidate(context, 0, "opencode", candidate_for("opencode", "sonnet"), turn_of("opencode", ""));
    EXPECT_EQ(live_turns, 0);
    EXPECT_EQ(outcome.result.status, Status::spawn_error);
    EXPECT_NE(outcome.result.error.value_or("").find("names no provider"), std::string::npos)
        << outcome.result.error.value_or("");
    EXPECT_TRUE(outcome.written.empty());
}

TEST_F(SteeredTurns, TheLiveRunnerStopsADialogueAtItsEndAndLeavesTheSpecsInputUnwritten)
{
    ControlContext context{.working_dir = "/w", .candidate_prompts = {"greet"}};
    // Same logging loop as in turn_of, but here run_controlled_turn does the spawning, reading and
    // stopping. The script sleeps after its last answer, so a prompt finish depends on the runner
    // stopping it.
    const std::string script = "while IFS= read -r line; do printf '%s\\n' \"$line\" >> \"$LOG\"; case \"$line\" in "
                               R"(*'"method":"initialize"'*) echo '{"jsonrpc":"2.0","id":1,"result":{}}';;
        *'"method":"session/new"'*) echo '{"jsonrpc":"2.0","id":2,"result":{"sessionId":"s-1"}}';;
        *'"method":"session/prompt"'*) printf '%s\r\n' '{"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"Hi"}}}}'; echo '{"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn"}}'; sleep 600;;)"
                               " esac; done";
    std::optional<tavrin_core::io::runner::ProcessRun> run;
    const SteeredLiveTurn live = [&](TurnControl& control, std::string_view prompt) {
        // stdin_bytes is filled in although a controlled input is given too; the exact log
        // comparison below would show these bytes if they were written.
        const tavrin_core::io::runner::LaunchSpec spec{.argv = {"/bin/sh", "-c", script},
                                                       .env = {{"LOG", log().string()}},
                                                       .stdin_bytes = "not for a steered turn"};
        const tavrin_core::io::runner::ControlledTurnInput input{prompt, control};
        tavrin_core::io::runner::LineContext lines{.harness = "goose"};
        // Kept outside the callback because ControlledResult does not carry the run's own status
        // and exit code.
        run = tavrin_core::io::runner::run_controlled_turn(spec, &input, {}, lines);
        return ControlledResult{output_result("goose"), lines.written};
    };
    const ControlledResult outcome = steer_candidate(context, 0, "goose", candidate_for("goose"), live);

    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, Status::ok);
    // The shell was stopped in its sleep and did not exit by itself, so there is no exit code, yet
    // the run still counts as ok.
    EXPECT_EQ(run->exit_code, std::nullopt);
    EXPECT_EQ(run->error, std::nullopt);
    EXPECT_EQ(received(),
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false}}}}
{"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/w","mcpServers":[]}}
{"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":"s-1","prompt":[{"type":"text","text":"greet"}]}}
)");
    // The chunk's line ended in CR LF: the dialogue read it without them.
    EXPECT_EQ(outcome.result.text, "Hi");
    EXPECT_EQ(outcome.result.session_id, "s-1");
}

TEST(SteeredTurn, AnOpeningThatCannotBeWrittenIsAWarningAndTheTurnGoesOn)
{
    // As the program does at start: a reader that went away is an error.
    platform::ignore_sigpipe();
    int fds[2];
    // Closing the read end straight away makes a write to the other end fail with EPIPE.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    TurnControl control;
    control.set_mechanism(StdinFramesMode{});
    testing::internal::CaptureStderr();
    // The UniqueFd takes ownership of the write end, which is why only the read end is closed by
    // hand.
    open_steered_turn(control, platform::UniqueFd(fds[1]), "hi");
    const std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(warned.starts_with("tavrin: warning: could not open the controlled turn: ")) << warned;
    std::vector<std::string> seen;
    // After the failed opening, output still passes through to the live path, and the line does
    // not end the turn.
    EXPECT_FALSE(offer_steered_line(control, "progress", [&](std::string_view line) {
        seen.emplace_back(line);
        return false;
    }));
    EXPECT_EQ(seen, std::vector<std::string>{"progress"});
    control.finish_turn();
}

}  // namespace
