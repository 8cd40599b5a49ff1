/*
 * Takes TurnControl through the life of a turn: a mechanism is set, the opening frames are written
 * to the child, each output line is handed to on_output_line until it returns true, and then input
 * is closed and the turn finished. The mechanism decides what a line means: frames on stdin, a
 * dialogue, or a control server that keeps its traffic off stdin. A redirection waits in a slot of
 * the control until a turn boundary delivers it, a caller takes it, or finish_turn drops it with a
 * warning. The first tests feed lines by hand, later ones run a shell child that logs what it
 * receives, and the last builds the control report.
 */
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fs/read_file.hpp"
#include "io/run/control_log.hpp"
#include "io/run/turn_control.hpp"
#include "process/child.hpp"
#include "scratch_dir.hpp"

using namespace std::chrono_literals;
using namespace tavrin_core::io::run;
using tavrin_core::domain::dialogue::DialogueState;
using tavrin_core::domain::harness::ControlShape;
using tavrin_core::domain::http::HttpDialect;
using tavrin_core::domain::http::OpencodeSession;
using tavrin_core::domain::http::ServerEndpoint;
using tavrin_core::domain::http::TcpDial;
namespace fs = std::filesystem;

namespace {

// In stdin-frames mode this line marks a turn boundary, the moment at which a ready redirection
// can be sent. In control-server mode it means nothing.
const std::string result_line = R"({"type":"result","subtype":"success"})";
// Compared in full with stderr. The same text serves a redirection that was not delivered and a
// follow-up prompt still queued in a dialogue.
const std::string undelivered_warning =
    "tavrin: warning: the interrupted turn ended before its redirection could be delivered; the message was not "
    "carried to another candidate\n";

// A pipe whose read end the test keeps, standing in for a child's input.
struct InputPipe {
    // The read end stays here for the whole test, so writes do not fail for want of a reader. The
    // write end is meant to be moved into the control.
    platform::UniqueFd read;
    platform::UniqueFd write;

    InputPipe()
    {
        // Close-on-exec keeps both ends out of child processes; an inherited write end would hold
        // the pipe open and reading to the end would not finish.
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }

    // What was written so far (the write end must be closed first).
    std::string written() { return platform::read_all(read.get()).value_or("<unreadable>"); }
};

// Builds the same value on each call, so one call can supply the session and the next the value to
// compare it with.
ServerSession opencode_session()
{
    return ServerSession{ServerEndpoint{TcpDial{4096}, 60s}, OpencodeSession{"ses"}};
}

TEST(TurnControl, WithoutATurnEveryLineEndsIt)
{
    // A fresh control has no mechanism, and it treats any line as the end so that a plain run does
    // not wait for a boundary that will not come.
    TurnControl control;
    EXPECT_TRUE(control.opening_frames("p").empty());
    EXPECT_TRUE(control.on_output_line("anything"));
    EXPECT_FALSE(control.is_dialogue());
    auto written = control.write_stdin("x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "no active turn to write to");
    EXPECT_EQ(written.error().kind, tavrin_core::io::IoErrorKind::not_connected);
}

TEST(TurnControl, StdinFramesDeliverAReadyRedirectionAtTheBoundary)
{
    TurnControl control;
    control.set_mechanism(StdinFramesMode{});
    EXPECT_EQ(control.mechanism_kind(), ControlShape::claude_control_request);
    // The frames are only returned, not written. That is why the pipe below ends up holding the
    // redirection alone.
    const auto opening = control.opening_frames("hello");
    ASSERT_EQ(opening.size(), 1U);
    EXPECT_TRUE(opening[0].find(R"("text":"hello")") != std::string::npos) << opening[0];

    InputPipe input;
    control.attach_stdin(std::move(input.write));
    EXPECT_FALSE(control.on_output_line(R"({"type":"assistant"})"));

    control.ready_redirection("change course");
    // At the boundary the redirection is written to the child, and false tells the caller to keep
    // reading, because an answer to it is still to come.
    EXPECT_FALSE(control.on_output_line(result_line));
    // Delivery empties the slot, so the same message cannot be sent again at the next boundary.
    EXPECT_EQ(control.take_redirection(), std::nullopt);

    // The next boundary without a redirection ends the turn.
    EXPECT_TRUE(control.on_output_line(result_line));
    // Closes the write end held by the control; without this, written() would wait for an end of
    // file.
    control.close_stdin();
    EXPECT_EQ(input.written(),
              R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"change course"}]}})"
              "\n");
    // Closing input brings back the error of a control that has no turn.
    auto after = control.write_stdin("x");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "no active turn to write to");
}

TEST(TurnControl, AHeldRedirectionIsNotDeliveredAndIsDroppedWithAWarning)
{
    TurnControl control;
    control.set_mechanism(StdinFramesMode{});
    control.hold_redirection("later");
    // A held redirection does not keep the turn going: the boundary ends it as if the slot were
    // empty.
    EXPECT_TRUE(control.on_output_line(result_line));
    // It cannot be taken either, yet it is still there, as the warning from finish_turn shows.
    EXPECT_EQ(control.take_redirection(), std::nullopt);

    testing::internal::CaptureStderr();
    control.finish_turn();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), undelivered_warning);

    // The slot is empty afterwards: the next turn ends quietly.
    control.set_mechanism(StdinFramesMode{});
    testing::internal::CaptureStderr();
    control.finish_turn();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(TurnControl, ARedirectionThatCannotBeWrittenEndsTheTurn)
{
    TurnControl control;
    control.set_mechanism(StdinFramesMode{});
    // Ready, but no stdin was attached, so the write at the boundary must fail.
    control.ready_redirection("change course");
    testing::internal::CaptureStderr();
    // Returns true after the failed write, because waiting on would mean waiting for the answer to
    // a message the child did not get.
    EXPECT_TRUE(control.on_output_line(result_line));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tavrin: warning: the turn was interrupted but its redirection could not be delivered: no active turn "
              "to write to\n");
}

TEST(TurnControl, ControlServerTurnsHaveNoFramesNorBoundaries)
{
    TurnControl control;
    // Both dialects run through the same control, one after the other, so setting a mechanism must
    // fully replace the previous one.
    for (const auto& [dialect, shape] :
         {std::pair{HttpDialect::opencode, ControlShape::opencode_http}, std::pair{HttpDialect::crush, ControlShape::crush_http}}) {
        control.set_mechanism(HttpServerMode{dialect});
        EXPECT_EQ(control.mechanism_kind(), shape);
        EXPECT_TRUE(control.opening_frames("p").empty());
        control.ready_redirection("r");
        // Neither ends the turn nor delivers the redirection, which stays in the slot for the
        // caller to take and send by other means.
        EXPECT_FALSE(control.on_output_line(result_line));
        EXPECT_EQ(control.take_redirection(), "r");
    }

    EXPECT_EQ(control.session(), std::nullopt);
    control.attach_session(opencode_session());
    EXPECT_EQ(control.session(), opencode_session());
    control.detach_session();
    EXPECT_EQ(control.session(), std::nullopt);
    // Detaching the session leaves the mechanism in place, here that of the last round of the
    // loop.
    EXPECT_EQ(control.mechanism_kind(), ControlShape::crush_http);
    control.finish_turn();

    // Only a control-server turn takes a session.
    control.attach_session(opencode_session());
    // Attaching without a fitting mechanism is ignored silently, so the order matters: first the
    // mechanism, then the session.
    EXPECT_EQ(control.session(), std::nullopt);
    control.set_mechanism(DialogueState{});
    control.attach_session(opencode_session());
    EXPECT_EQ(control.session(), std::nullopt);
    EXPECT_TRUE(control.is_dialogue());
}

TEST(TurnControl, DialogueAccessorsReadOnlyADialogue)
{
    TurnControl control;
    control.set_mechanism(StdinFramesMode{});
    EXPECT_EQ(control.dialogue_session_id(), std::nullopt);

    DialogueState state;
    state.dialect = ControlShape::acp_cancel;
    state.harness_session = "s";
    // Text made of blanks alone counts as no transcript, which the nullopt below relies on.
    state.agent_text = " \n\t";
    state.model_mismatch = tavrin_core::domain::dialogue::ModelMismatch{"a", "b"};
    control.set_mechanism(state);
    EXPECT_EQ(control.mechanism_kind(), ControlShape::acp_cancel);
    EXPECT_EQ(control.dialogue_session_id(), "s");
    EXPECT_EQ(control.dialogue_transcript(), std::nullopt);
    // The mismatch is returned with a label for where it was learned, and that label follows from
    // the ACP dialect.
    EXPECT_EQ(control.model_mismatch(), (DialogueMismatch{{"a", "b"}, "jsonrpc:acp-session-update"}));

    // A queued follow-up prompt left at the end counts as undelivered.
    DialogueState queued;
    queued.queued_prompt = "more";
    control.set_mechanism(queued);
    testing::internal::CaptureStderr();
    control.finish_turn();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), undelivered_warning);
    // Finishing also drops the mechanism, so the control is back to having no turn.
    EXPECT_FALSE(control.is_dialogue());
}

// Runs a controlled turn with a child the way the launcher does: the
// opening frames, then every output line until the turn is over.
void drive(TurnControl& control, platform::process::Child& child, std::string_view prompt)
{
    // Takes the input away from the child object and gives it to the control, which makes
    // close_stdin able to end the child later. A failed ASSERT leaves this helper only, and the
    // calling test goes on to its own checks.
    auto input = child.take_stdin();
    ASSERT_TRUE(input);
    control.attach_stdin(std::move(*input));
    for (const auto& frame : control.opening_frames(prompt)) {
        ASSERT_TRUE(control.write_stdin(frame));
    }
    for (;;) {
        // The deadline is set anew for each line, so it bounds the silence between two lines and
        // not the length of the turn.
        const auto read = child.read_line(platform::process::Stream::out,
                                          platform::process::Clock::now() + 30s);
        ASSERT_EQ(read.status, platform::process::LineStatus::line) << "the child stopped answering";
        std::string_view line = read.line.bytes;
        // A line keeps its line end when read, and the last one may have none, so it is removed
        // only if present.
        if (line.ends_with('\n')) {
            line.remove_suffix(1);
        }
        if (control.on_output_line(line)) {
            break;
        }
    }
    // The shell child loops until its input ends, so this has to come before the wait or the wait
    // would run into its deadline.
    control.close_stdin();
    auto exit = child.wait_until(platform::process::Clock::now() + 30s);
    // Two checks in one: that waiting worked, and that the child had ended by the deadline.
    ASSERT_TRUE(exit && *exit) << "the child did not end once its input closed";
}

// A child that logs every line it reads to $LOG and answers by the script's
// `case` table.
platform::process::Child fake_child(const fs::path& log, const std::string& answers)
{
    // The line is logged before it is answered, so once an answer arrives the log already holds
    // what caused it. A line that fits no pattern is logged and gets no answer. `IFS=` and `-r`
    // keep blanks and backslashes as they were sent, which the exact comparisons need.
    const std::string script = "while IFS= read -r line; do printf '%s\\n' \"$line\" >> \"$LOG\"; case \"$line\" in " +
                               answers + " esac; done";
    // The path goes through the environment and not into the script, so it needs no quoting there.
    auto child = platform::process::Child::spawn(
        {.program = "/bin/sh", .args = {"-c", script}, .env_set = {{"LOG", log.string()}}});
    EXPECT_TRUE(child);
    return std::move(*child);
}

class TurnWithAChild : public testing::Test {
protected:
    fs::path log() const { return dir_ / "received"; }
    // A log that cannot be read gives an empty string, which then shows as a mismatch in the
    // comparison.
    std::string received() const { return platform::read_file(log()).value_or(""); }

private:
    // GoogleTest makes a new fixture object for each test, so one test's log does not run into
    // another's.
    test_support::ScratchDir dir_;
};

TEST_F(TurnWithAChild, ACodexAppServerDialogue)
{
    // Each pattern answers one step and thereby triggers the next frame. `working...` is not JSON
    // and must be passed over without ending the turn. The request `ask-1` comes from the child
    // and has to be answered before the child sends its text and completes the turn.
    auto child = fake_child(log(),
                            R"(*'"method":"initialize"'*) echo '{"id":1,"result":{}}';;
                               *'"method":"thread/start"'*) echo '{"id":2,"result":{"thread":{"id":"th-1"},"model":"gpt-5"}}';;
                               *'"method":"turn/start"'*) echo 'working...'; echo '{"id":"ask-1","method":"execCommandApproval","params":{}}';;
                               *'"id":"ask-1"'*) echo '{"method":"item/agentMessage/delta","params":{"itemId":"m","delta":" All done "}}'; echo '{"method":"turn/completed","params":{}}';;)");
    TurnControl control;
    DialogueState state;
    state.dialect = ControlShape::codex_app_server;
    state.working_dir = "/work/p";
    state.turn_prompt = "fix the bug";
    // Shows up twice in what the child receives: as the read-only sandbox of the turn and as the
    // `denied` decision for `ask-1`.
    state.refuse_permissions = true;
    control.set_mechanism(state);
    drive(control, child, "ignored: the dialogue carries its prompt");

    // `initialized` is a notification without an id and gets no answer, so `thread/start` follows
    // it directly. `turn/start` has to wait for the answer to id 2, since it carries the thread id
    // `th-1` from there.
    EXPECT_EQ(received(),
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"tavrin","title":"tavrin","version":"0.24.0"}}}
{"jsonrpc":"2.0","method":"initialized","params":{}}
{"jsonrpc":"2.0","id":2,"method":"thread/start","params":{"cwd":"/work/p","approvalPolicy":"never"}}
{"jsonrpc":"2.0","id":3,"method":"turn/start","params":{"threadId":"th-1","cwd":"/work/p","input":[{"type":"text","text":"fix the bug"}],"approvalPolicy":"never","sandboxPolicy":{"type":"readOnly"}}}
{"jsonrpc":"2.0","id":"ask-1","result":{"decision":"denied"}}
)");
    EXPECT_EQ(control.dialogue_session_id(), "th-1");
    EXPECT_EQ(control.dialogue_model(), "gpt-5");
    // The text arrived as " All done " and is trimmed.
    EXPECT_EQ(control.dialogue_transcript(),
              (tavrin_core::domain::dialogue::Transcript{"All done", "jsonrpc:codex-app-server"}));
    control.finish_turn();
    EXPECT_EQ(control.dialogue_session_id(), std::nullopt);
}

TEST_F(TurnWithAChild, AnAcpDialogue)
{
    // The refusing option is listed first, so picking by position would give `no`; the choice has
    // to go by `kind`. The request has id 0, which must be echoed like any other id. The turn ends
    // with the answer to id 3, the prompt itself.
    auto child = fake_child(log(),
                            R"(*'"method":"initialize"'*) echo '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1}}';;
                               *'"method":"session/new"'*) echo '{"jsonrpc":"2.0","id":2,"result":{"sessionId":"acp-7"}}';;
                               *'"method":"session/prompt"'*) echo '{"jsonrpc":"2.0","id":0,"method":"session/request_permission","params":{"options":[{"optionId":"no","kind":"reject_once"},{"optionId":"yes","kind":"allow_once"}]}}';;
                               *'"optionId":"yes"'*) echo '{"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi"}}}}'; echo '{"jsonrpc":"2.0","id":3,"result":{"stopReason":"end_turn"}}';;)");
    TurnControl control;
    DialogueState state;
    state.dialect = ControlShape::acp_cancel;
    state.working_dir = "/w";
    state.turn_prompt = "greet";
    state.refuse_permissions = false;
    control.set_mechanism(state);
    drive(control, child, "");

    EXPECT_EQ(received(),
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false}}}}
{"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/w","mcpServers":[]}}
{"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":"acp-7","prompt":[{"type":"text","text":"greet"}]}}
{"jsonrpc":"2.0","id":0,"result":{"outcome":{"outcome":"selected","optionId":"yes"}}}
)");
    EXPECT_EQ(control.dialogue_transcript(),
              (tavrin_core::domain::dialogue::Transcript{"Hi", "jsonrpc:acp-session-update"}));
}

TEST_F(TurnWithAChild, StdinFramesWithARedirection)
{
    // Each line gets a result, so each makes a boundary: the one after "first" sends the
    // redirection, and the one after "now this" finds the slot empty and ends the turn.
    auto child = fake_child(log(), R"(*) echo '{"type":"result","subtype":"success"}';;)");
    TurnControl control;
    control.set_mechanism(StdinFramesMode{});
    // Made ready before the turn starts, yet the prompt still goes out first, because a
    // redirection waits for a boundary.
    control.ready_redirection("now this");
    drive(control, child, "first");
    EXPECT_EQ(received(),
              R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"first"}]}}
{"type":"user","message":{"role":"user","content":[{"type":"text","text":"now this"}]}}
)");
}

TEST(ControlReportSection, NamesTheSocketTheShapeAndEveryInterrupt)
{
    TurnControl control;
    control.set_mechanism(HttpServerMode{HttpDialect::crush});
    ControlLog log;
    auto empty = build_control_report("/s/control/run.sock", control, log);
    ASSERT_TRUE(empty);
    // With nothing logged the report still names the socket and the shape, and its list of
    // interrupts is empty.
    EXPECT_EQ(*empty, (ControlReport{"/s/control/run.sock", ControlShape::crush_http, {}}));

    const ControlEvent served{ControlVerb::interrupt, "2024-01-02T03:04:05Z", ControlServed{true}};
    const ControlEvent refused{ControlVerb::interrupt, "2024-01-02T03:04:06Z",
                               ControlRefused{ControlRefusal::no_active_turn}};
    log.append(served);
    log.append(refused);
    // Served and refused requests are both reported, in the order they were appended.
    EXPECT_EQ(build_control_report("/s/control/run.sock", control, log)->interrupts,
              (std::vector<ControlEvent>{served, refused}));
    // A relative socket path is refused with an error that quotes it, whatever the log holds.
    EXPECT_EQ(build_control_report("run.sock", control, log).error(), "`run.sock` is not an absolute path");
}

}  // namespace
