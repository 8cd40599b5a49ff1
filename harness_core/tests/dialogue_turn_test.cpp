/*
 * Runs turns through the `TurnControl` that `install_dialogue_turn` puts into a `ControlContext`,
 * with a pipe as the harness's standard input. The control shape decides what is installed: a
 * JSON-RPC dialogue, plain stdin frames, or a turn that writes no opening frames. The bytes read
 * back from the pipe show which session is opened and how approvals are answered. After the turn,
 * `absorb_dialogue` merges what the dialogue learned into a `RunResult` that was built from the
 * harness output.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "domain/harness/harness_descriptor.hpp"
#include "fs/read_file.hpp"
#include "io/run/control_context.hpp"
#include "io/run/dialogue_turn.hpp"

using namespace tavrin_core::io::run;
using tavrin_core::domain::config::PermissionMode;
using tavrin_core::domain::events::Status;
using tavrin_core::domain::harness::ControlShape;
using tavrin_core::domain::harness::ModeSupport;
using tavrin_core::domain::signals::FailureKind;

namespace {

// The lookup result is used without a check, so `codex` has to remain a known harness id. The span
// views the descriptor's own table and copies nothing.
std::span<const ModeSupport> codex_modes()
{
    return tavrin_core::domain::harness::find_descriptor("codex")->modes;
}

// The binding pairs the identity a session was stored under with the session id.
ControlContext context_with(PermissionMode mode,
                            std::optional<std::pair<std::string, std::string>> binding = std::nullopt)
{
    ControlContext context;
    context.working_dir = "/w";
    context.permission_mode = mode;
    context.session_binding = std::move(binding);
    return context;
}

// Feeds the installed turn `lines` of harness output with a pipe as its
// standard input, and returns everything the turn wrote.
std::string written_for(TurnControl& control, const std::vector<std::string>& lines)
{
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::UniqueFd read_end(fds[0]);
    // The control takes over the write end, so closing its stdin later is what closes the pipe.
    control.attach_stdin(platform::UniqueFd(fds[1]));
    // The opening has to come first: it sends request 1, which the first line fed below usually
    // answers.
    control.opening_frames("");
    for (const auto& line : lines) {
        (void)control.on_output_line(line);
    }
    // Has to come before the read, which goes on until the end of the pipe and would block while
    // the write end is open. Nothing is read until then, so the frames have to fit the pipe's
    // buffer.
    control.close_stdin();
    return platform::read_all(read_end.get()).value_or("");
}

// A stored thread is resumed only if its identity equals the candidate's: `codex` matches,
// `codex:fast` does not, although both name th-9. The ACP shape opens a new session even when the
// identity matches.
TEST(DialogueTurn, CodexResumesOnlyTheSessionBoundToItsIdentity)
{
    struct Case {
        const char* name;
        ControlShape shape;
        std::optional<std::pair<std::string, std::string>> binding;
        std::string opening;  // the request that opens the thread or session
    };
    const std::vector<Case> cases{
        {"bound to this candidate", ControlShape::codex_app_server, std::pair{"codex", "th-9"},
         R"("method":"thread/resume","params":{"cwd":"/w","approvalPolicy":"never","model":"gpt-5","threadId":"th-9"})"},
        {"bound to another identity", ControlShape::codex_app_server, std::pair{"codex:fast", "th-9"},
         R"("method":"thread/start","params":{"cwd":"/w","approvalPolicy":"never","model":"gpt-5"})"},
        {"no session", ControlShape::codex_app_server, std::nullopt, R"("method":"thread/start")"},
        {"ACP never resumes", ControlShape::acp_cancel, std::pair{"codex", "th-9"},
         R"("method":"session/new","params":{"cwd":"/w","mcpServers":[]})"},
    };
    for (const auto& c : cases) {
        ControlContext context = context_with(PermissionMode::default_, c.binding);
        install_dialogue_turn(context, c.shape, codex_modes(), "codex", "gpt-5", "go");
        TurnControl& control = *context.turn_handle;
        ASSERT_TRUE(control.is_dialogue()) << c.name;
        EXPECT_EQ(control.mechanism_kind(), c.shape) << c.name;
        // The answer to request 1 makes the dialogue send its thread or session request, which is
        // all that this test looks at.
        const std::string written = written_for(control, {R"({"id":1,"result":{}})"});
        EXPECT_NE(written.find(c.opening), std::string::npos) << c.name << ": " << written;
        control.finish_turn();
    }
}

// The mode's entry in the table decides whether approvals are granted; with an empty table a
// built-in rule for the mode takes over.
TEST(DialogueTurn, ApprovalsFollowTheModeTable)
{
    struct Case {
        PermissionMode mode;
        std::span<const ModeSupport> modes;
        const char* decision;
    };
    const std::vector<Case> cases{
        {PermissionMode::bypass, codex_modes(), "approved"},
        {PermissionMode::auto_, codex_modes(), "approved"},
        {PermissionMode::default_, codex_modes(), "denied"},
        // Without an entry for the mode, only auto and bypass approve.
        {PermissionMode::edit, {}, "denied"},
        {PermissionMode::auto_, {}, "approved"},
    };
    for (const auto& c : cases) {
        ControlContext context = context_with(c.mode);
        install_dialogue_turn(context, ControlShape::codex_app_server, c.modes, "codex", std::nullopt, "go");
        const std::string written =
            written_for(*context.turn_handle, {R"({"id":"a","method":"execCommandApproval","params":{}})"});
        // The closing quote belongs to the search text, so the decision has to match as a whole
        // word.
        EXPECT_NE(written.find(std::string(R"("decision":")") + c.decision + "\""), std::string::npos)
            << tavrin_core::domain::config::permission_mode_name(c.mode) << ": " << written;
    }
}

TEST(DialogueTurn, ClaudeGetsStdinFramesAndControlServersNothing)
{
    ControlContext context = context_with(PermissionMode::default_);
    install_dialogue_turn(context, ControlShape::claude_control_request, {}, "claude-code", std::nullopt, "hi");
    EXPECT_FALSE(context.turn_handle->is_dialogue());
    EXPECT_EQ(context.turn_handle->mechanism_kind(), ControlShape::claude_control_request);
    EXPECT_EQ(context.turn_handle->opening_frames("hi").size(), 1U);
    context.turn_handle->finish_turn();

    // Installing again replaces the turn in the same context.
    install_dialogue_turn(context, ControlShape::opencode_http, {}, "opencode", std::nullopt, "hi");
    EXPECT_TRUE(context.turn_handle->opening_frames("hi").empty());
}

// Its text, source and session id differ from what the dialogues below report, so a check can tell
// which side a value came from.
RunResult finished_result()
{
    RunResult result;
    result.harness = "codex";
    result.status = Status::ok;
    result.exit_code = 0;
    result.text = "from output";
    result.text_source = "json:codex-agent-message";
    result.session_id = "from-output";
    return result;
}

TEST(DialogueTurn, AbsorbingTheDialoguesFindings)
{
    // A dialogue that refused the turn over its model.
    ControlContext context = context_with(PermissionMode::default_);
    install_dialogue_turn(context, ControlShape::codex_app_server, codex_modes(), "codex", "gpt-5", "go");
    written_for(*context.turn_handle,
                {R"({"id":1,"result":{}})", R"({"id":2,"result":{"thread":{"id":"th-1"},"model":"o3"}})"});
    RunResult refused = finished_result();
    absorb_dialogue(refused, *context.turn_handle);
    // A refused turn overrides the status ok and exit code 0 of the output. The exit code is
    // cleared, because the failure comes from the dialogue and not from the process.
    EXPECT_EQ(refused.status, Status::nonzero);
    EXPECT_EQ(refused.failure_kind, FailureKind::model_mismatch);
    EXPECT_EQ(refused.exit_code, std::nullopt);
    EXPECT_EQ(refused.failure_kind_source, "jsonrpc:codex-app-server");
    EXPECT_EQ(refused.error, "harness `codex` reported it would run this turn under \"o3\", not the requested "
                             "\"gpt-5\", so the turn was refused before it started");
    EXPECT_EQ(refused.work, std::nullopt);
    // The dialogue's session id replaces the one from the output, even for a refused turn.
    EXPECT_EQ(refused.session_id, "th-1");
    EXPECT_EQ(refused.observed_model, "o3");
    // No agent text: the output's answer stays.
    EXPECT_EQ(refused.text, "from output");
    EXPECT_EQ(refused.text_source, "json:codex-agent-message");
    context.turn_handle->finish_turn();

    // A dialogue with agent text.
    install_dialogue_turn(context, ControlShape::acp_cancel, {}, "goose", std::nullopt, "go");
    written_for(*context.turn_handle,
                {R"({"id":1,"result":{}})", R"({"id":2,"result":{"sessionId":"s"}})",
                 R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":" hi "}}}})"});
    RunResult answered = finished_result();
    absorb_dialogue(answered, *context.turn_handle);
    EXPECT_EQ(answered.status, Status::ok);
    // Agent text from the dialogue, trimmed, replaces the output's answer together with its
    // source.
    EXPECT_EQ(answered.text, "hi");
    EXPECT_EQ(answered.text_source, "jsonrpc:acp-session-update");
    EXPECT_EQ(answered.session_id, "s");
    EXPECT_EQ(answered.observed_model, std::nullopt);
    context.turn_handle->finish_turn();

    // Stdin frames are no dialogue: the result keeps what its output said.
    install_dialogue_turn(context, ControlShape::claude_control_request, {}, "claude-code", std::nullopt, "go");
    RunResult framed = finished_result();
    absorb_dialogue(framed, *context.turn_handle);
    // Compares the whole result, so a change to any compared field would show.
    EXPECT_EQ(framed, finished_result());
}

}  // namespace
