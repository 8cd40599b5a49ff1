/*
 * Drives the dialogue state machine by hand, one line of harness output at a time, and compares
 * what it would write with exact JSON-RPC frames. A test builds a `DialogueState`, lets
 * `initialize` produce request 1 where the handshake matters, and passes lines to
 * `handle_message`, which answers with frames, with nothing, or with the end of the turn. Progress
 * is kept in the state, so answers have to arrive in order: id 1 for the opening, 2 for the thread
 * or session, 3 for the turn. The two dialects share these entry points but differ in their
 * methods, in what ends a turn and in how a permission request is answered.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/dialogue/dialogue_state.hpp"
#include "json/parse.hpp"

using namespace tavrin_core::domain::dialogue;
using tavrin_core::domain::config::PermissionMode;
using tavrin_core::domain::harness::ControlShape;

namespace {

// Leaves `refuse_permissions` at its default, so a test that checks the answer to an approval
// request sets it first.
DialogueState codex_state()
{
    DialogueState state;
    state.dialect = ControlShape::codex_app_server;
    state.turn_prompt = "fix it";
    state.working_dir = "/work/p";
    return state;
}

// Differs from the codex state in the dialect alone, so both dialects run with the same prompt and
// folder.
DialogueState acp_state()
{
    DialogueState state = codex_state();
    state.dialect = ControlShape::acp_cancel;
    return state;
}

// Wraps the lines in the variant that `handle_message` returns, so the two compare directly. Each
// line must bring its own newline, because the comparison is exact.
DialogueOutcome frames(std::vector<std::string> lines)
{
    return WriteFrames{std::move(lines)};
}

TEST(CodexDialogue, AScriptedTurnWritesTheExactFrames)
{
    DialogueState state = codex_state();
    state.refuse_permissions = true;
    EXPECT_EQ(initialize(state),
              std::vector<std::string>{
                  R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"tavrin","title":"tavrin","version":"0.24.0"}}})"
                  "\n"});
    // Stray output changes nothing.
    EXPECT_EQ(handle_message(state, "starting up"), DialogueOutcome{NoFrames{}});
    // No request with id 7 is open. The answer is dropped without moving the handshake on, so the
    // real answer to id 1 still counts below.
    EXPECT_EQ(handle_message(state, R"({"id":7,"result":{}})"), DialogueOutcome{NoFrames{}});
    // Blanks around the message do not matter. One answer brings two frames: a notification, which
    // has no id and uses up no number, and then the thread request with id 2.
    EXPECT_EQ(handle_message(state, R"(  {"id":1,"result":{"userAgent":"x"}}  )"),
              frames({R"({"jsonrpc":"2.0","method":"initialized","params":{}})"
                      "\n",
                      R"({"jsonrpc":"2.0","id":2,"method":"thread/start","params":{"cwd":"/work/p","approvalPolicy":"never"}})"
                      "\n"}));
    // The thread id is copied into the turn request. No model was requested, so the reported one
    // is recorded but not sent back.
    EXPECT_EQ(handle_message(state, R"({"id":2,"result":{"thread":{"id":"th-1"},"model":"gpt-5"}})"),
              frames({R"({"jsonrpc":"2.0","id":3,"method":"turn/start","params":{"threadId":"th-1","cwd":"/work/p","input":[{"type":"text","text":"fix it"}],"approvalPolicy":"never","sandboxPolicy":{"type":"readOnly"}}})"
                      "\n"}));
    // This only acknowledges the turn request. The turn goes on until `turn/completed` arrives.
    EXPECT_EQ(handle_message(state, R"({"id":3,"result":{"turn":{}}})"), DialogueOutcome{NoFrames{}});
    EXPECT_EQ(handle_message(state, R"({"method":"item/agentMessage/delta","params":{"itemId":"x","delta":"Done"}})"),
              DialogueOutcome{NoFrames{}});
    // The harness chose a string as its id, and the answer has to repeat it with the same JSON
    // type; the next request does the same with a number.
    EXPECT_EQ(handle_message(state, R"({"id":"req-9","method":"execCommandApproval","params":{"command":"rm"}})"),
              frames({R"({"jsonrpc":"2.0","id":"req-9","result":{"decision":"denied"}})"
                      "\n"}));
    // A request with an unknown method still gets an empty result, since a JSON-RPC caller expects
    // an answer to every request that has an id.
    EXPECT_EQ(handle_message(state, R"({"id":10,"method":"some/other","params":{}})"),
              frames({R"({"jsonrpc":"2.0","id":10,"result":{}})"
                      "\n"}));
    EXPECT_EQ(handle_message(state, R"({"method":"turn/completed","params":{}})"), DialogueOutcome{TurnOver{}});
    // The turn is over, so even an approval request is left without an answer.
    EXPECT_EQ(handle_message(state, R"({"id":11,"method":"execCommandApproval"})"), DialogueOutcome{NoFrames{}});

    EXPECT_EQ(state.harness_session, "th-1");
    EXPECT_EQ(state.reported_model, "gpt-5");
    EXPECT_EQ(transcript(state), (Transcript{"Done", "jsonrpc:codex-app-server"}));
}

// A thread to resume turns `thread/start` into `thread/resume` with its id, and a requested model
// is sent with both the thread and the turn request.
TEST(CodexDialogue, ResumingAThreadAndGrantingApprovals)
{
    DialogueState state = codex_state();
    state.resume_thread_id = "th-old";
    state.requested_model = "gpt-5";
    state.refuse_permissions = false;
    initialize(state);
    EXPECT_EQ(handle_message(state, R"({"id":1,"result":{}})"),
              frames({R"({"jsonrpc":"2.0","method":"initialized","params":{}})"
                      "\n",
                      R"({"jsonrpc":"2.0","id":2,"method":"thread/resume","params":{"cwd":"/work/p","approvalPolicy":"never","model":"gpt-5","threadId":"th-old"}})"
                      "\n"}));
    EXPECT_EQ(handle_message(state, R"({"id":2,"result":{"thread":{"id":"th-old"}}})"),
              frames({R"({"jsonrpc":"2.0","id":3,"method":"turn/start","params":{"threadId":"th-old","cwd":"/work/p","input":[{"type":"text","text":"fix it"}],"approvalPolicy":"never","sandboxPolicy":{"type":"readOnly"},"model":"gpt-5"}})"
                      "\n"}));
    // A message with a `method` is a request from the harness, whatever its id, and it is answered
    // even when it has no `params`.
    EXPECT_EQ(handle_message(state, R"({"id":4,"method":"item/fileChange/requestApproval"})"),
              frames({R"({"jsonrpc":"2.0","id":4,"result":{"decision":"approved"}})"
                      "\n"}));
}

// The turn is refused only when a model was requested, one was reported, and the two differ. If
// either is missing there is nothing to compare, and the turn starts.
TEST(CodexDialogue, AnotherModelThanRequestedRefusesTheTurn)
{
    struct Case {
        const char* name;
        std::optional<std::string> requested;
        const char* answer;
        bool refused;
    };
    const std::vector<Case> cases{
        {"mismatch", "A", R"({"id":2,"result":{"thread":{"id":"t"},"model":"B"}})", true},
        {"same", "A", R"({"id":2,"result":{"thread":{"id":"t"},"model":"A"}})", false},
        {"none requested", std::nullopt, R"({"id":2,"result":{"thread":{"id":"t"},"model":"B"}})", false},
        {"none reported", "A", R"({"id":2,"result":{"thread":{"id":"t"}}})", false},
    };
    for (const auto& c : cases) {
        DialogueState state = codex_state();
        state.requested_model = c.requested;
        initialize(state);
        handle_message(state, R"({"id":1,"result":{}})");
        const DialogueOutcome outcome = handle_message(state, c.answer);
        // A refusal ends the dialogue at the answer to request 2, before a `turn/start` frame is
        // written, and leaves both names in the state for the caller to report.
        if (c.refused) {
            EXPECT_EQ(outcome, DialogueOutcome{TurnOver{}}) << c.name;
            EXPECT_EQ(state.model_mismatch, (ModelMismatch{"A", "B"})) << c.name;
            EXPECT_EQ(state.phase, DialoguePhase::finished);
        } else {
            EXPECT_TRUE(std::holds_alternative<WriteFrames>(outcome)) << c.name;
            EXPECT_FALSE(state.model_mismatch) << c.name;
        }
    }
}

TEST(CodexDialogue, EarlyEndings)
{
    // An error answer to initialize, and an open answer without a thread id.
    DialogueState failed = codex_state();
    initialize(failed);
    EXPECT_EQ(handle_message(failed, R"({"id":1,"error":{"code":-1}})"), DialogueOutcome{TurnOver{}});

    DialogueState no_thread = codex_state();
    initialize(no_thread);
    handle_message(no_thread, R"({"id":1,"result":{}})");
    // The thread id is the number 5, not a string, so it is not taken as a session id. Without one
    // no turn can be addressed, and the dialogue ends.
    EXPECT_EQ(handle_message(no_thread, R"({"id":2,"result":{"thread":{"id":5}}})"), DialogueOutcome{TurnOver{}});
    EXPECT_EQ(no_thread.harness_session, std::nullopt);

    // An error answer to the turn request ends it too.
    DialogueState turn_failed = codex_state();
    initialize(turn_failed);
    handle_message(turn_failed, R"({"id":1,"result":{}})");
    handle_message(turn_failed, R"({"id":2,"result":{"thread":{"id":"t"}}})");
    EXPECT_EQ(handle_message(turn_failed, R"({"id":3,"error":{"message":"no"}})"), DialogueOutcome{TurnOver{}});
}

// Four modes, `edit` among them, share the read-only sandbox. `auto_` may write below the working
// folder but has no network, and `bypass` lifts the sandbox.
TEST(CodexDialogue, SandboxPolicyFollowsThePermissionMode)
{
    const std::vector<std::pair<PermissionMode, std::string>> cases{
        {PermissionMode::read_only, R"({"type":"readOnly"})"},
        {PermissionMode::plan, R"({"type":"readOnly"})"},
        {PermissionMode::default_, R"({"type":"readOnly"})"},
        {PermissionMode::edit, R"({"type":"readOnly"})"},
        {PermissionMode::auto_, R"({"type":"workspaceWrite","writableRoots":["/work/p"],"networkAccess":false})"},
        {PermissionMode::bypass, R"({"type":"dangerFullAccess"})"},
    };
    for (const auto& [mode, policy] : cases) {
        DialogueState state = codex_state();
        state.permission_mode = mode;
        // Compares parsed JSON values, not the text of a frame.
        EXPECT_EQ(turn_params(state, "t", "x")["sandboxPolicy"], *platform::json::parse(policy));
    }
}

// A change of item id from x to y puts a newline before the new text, while a delta without an id
// carries on the current line: "one two", newline, "three", then "-four".
TEST(CodexDialogue, DeltasOfAnotherItemStartANewLine)
{
    DialogueState state = codex_state();
    append_agent_delta(state, "x", "one ");
    append_agent_delta(state, "x", "two");
    append_agent_delta(state, "y", "three");
    append_agent_delta(state, std::nullopt, "-four");
    EXPECT_EQ(state.agent_text, "one two\nthree-four");

    DialogueState blank = codex_state();
    // Text made of blanks alone trims to nothing, and `transcript` then reports no answer instead
    // of an empty one.
    append_agent_delta(blank, std::nullopt, " \n ");
    EXPECT_EQ(transcript(blank), std::nullopt);
}

// The end of a turn takes the queued prompt and starts another turn on the same thread with id 4,
// after 1 to 3 for the opening, the thread and the first turn. The prompt is used up by this, so
// the second `turn/completed` ends the dialogue.
TEST(CodexDialogue, AQueuedPromptRunsAsAFurtherTurn)
{
    DialogueState state = codex_state();
    initialize(state);
    handle_message(state, R"({"id":1,"result":{}})");
    handle_message(state, R"({"id":2,"result":{"thread":{"id":"t"}}})");
    handle_message(state, R"({"method":"item/agentMessage/delta","params":{"itemId":"a","delta":"first"}})");
    state.queued_prompt = "then this";
    EXPECT_EQ(handle_message(state, R"({"method":"turn/completed"})"),
              frames({R"({"jsonrpc":"2.0","id":4,"method":"turn/start","params":{"threadId":"t","cwd":"/work/p","input":[{"type":"text","text":"then this"}],"approvalPolicy":"never","sandboxPolicy":{"type":"readOnly"}}})"
                      "\n"}));
    // The first answer is closed with a newline and its item id forgotten, so the text of the
    // further turn starts on its own line.
    EXPECT_EQ(state.agent_text, "first\n");
    EXPECT_EQ(state.last_item_id, std::nullopt);
    EXPECT_EQ(handle_message(state, R"({"method":"turn/completed"})"), DialogueOutcome{TurnOver{}});
}

// Here the answer to request 3 ends the turn, not a notification. An empty prompt is still sent,
// and a `model` member in the session answer is not taken as the reported model.
TEST(AcpDialogue, AScriptedTurnWritesTheExactFrames)
{
    DialogueState state = acp_state();
    state.turn_prompt = "";
    state.refuse_permissions = false;
    EXPECT_EQ(initialize(state),
              std::vector<std::string>{
                  R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false}}}})"
                  "\n"});
    EXPECT_EQ(handle_message(state, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1}})"),
              frames({R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/work/p","mcpServers":[]}})"
                      "\n"}));
    EXPECT_EQ(handle_message(state, R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"s-1","model":"ignored"}})"),
              frames({R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":"s-1","prompt":[{"type":"text","text":""}]}})"
                      "\n"}));
    // The chunks join to " Hello ", and `transcript` trims the outer blanks, which gives "Hello".
    for (const char* chunk : {" Hel", "lo", " "}) {
        const std::string line = std::string(R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")") +
                                 chunk + R"("}}}})";
        EXPECT_EQ(handle_message(state, line), DialogueOutcome{NoFrames{}});
    }
    // Other kinds of update may carry text too, but it must not get into the transcript.
    EXPECT_EQ(handle_message(state, R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call","content":{"text":"x"}}}})"),
              DialogueOutcome{NoFrames{}});
    // An id of 0 is a valid id and is repeated in the answer. The one-time permission O wins
    // although the lasting one, A, is listed before it.
    EXPECT_EQ(
        handle_message(state, R"({"id":0,"method":"session/request_permission","params":{"options":[{"optionId":"R","kind":"reject_once"},{"optionId":"A","kind":"allow_always"},{"optionId":"O","kind":"allow_once"}]}})"),
        frames({R"({"jsonrpc":"2.0","id":0,"result":{"outcome":{"outcome":"selected","optionId":"O"}}})"
                "\n"}));
    EXPECT_EQ(handle_message(state, R"({"id":3,"result":{"stopReason":"end_turn"}})"), DialogueOutcome{TurnOver{}});

    EXPECT_EQ(state.harness_session, "s-1");
    EXPECT_EQ(state.reported_model, std::nullopt);
    EXPECT_EQ(transcript(state), (Transcript{"Hello", "jsonrpc:acp-session-update"}));
}

// Refusing answers `cancelled` even though an allowing option is on offer. The request is answered
// without `initialize` having been called.
TEST(AcpDialogue, RefusedPermissionsAreCancelled)
{
    DialogueState state = acp_state();
    state.refuse_permissions = true;
    EXPECT_EQ(
        handle_message(state, R"({"id":5,"method":"session/request_permission","params":{"options":[{"optionId":"O","kind":"allow_once"}]}})"),
        frames({R"({"jsonrpc":"2.0","id":5,"result":{"outcome":{"outcome":"cancelled"}}})"
                "\n"}));
}

// With `optionId` given as both O and P it is unclear which one a choice would name, so none is
// chosen, although permissions are granted here.
TEST(AcpDialogue, AnOptionThatRepeatsAMemberCannotBeChosen)
{
    DialogueState state = acp_state();
    state.refuse_permissions = false;
    EXPECT_EQ(
        handle_message(state, R"({"id":5,"method":"session/request_permission","params":{"options":[{"optionId":"O","kind":"allow_once","optionId":"P"}]}})"),
        frames({R"({"jsonrpc":"2.0","id":5,"result":{"outcome":{"outcome":"cancelled"}}})"
                "\n"}));
}

// An `allow_once` option is preferred to `allow_always`, and the first of several equal ones is
// taken. An option may also be a pair of id and kind, but of exactly two elements. One malformed
// entry, such as the bare 3, rules out the whole list.
TEST(AcpDialogue, ChoosingAPermissionOption)
{
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {R"([{"optionId":"R","kind":"reject_once"},{"optionId":"A","kind":"allow_always"},{"optionId":"O","kind":"allow_once"}])",
         "O"},
        {R"([{"optionId":"A","kind":"allow_always"},{"optionId":"B","kind":"allow_always"}])", "A"},
        {R"([["A","allow_always"],["O","allow_once"]])", "O"},
        {R"([{"optionId":"R","kind":"reject_once"},{"optionId":"X","kind":"reject_always"}])", std::nullopt},
        {R"([{"optionId":"U","kind":"sometimes"},{"optionId":"N"}])", std::nullopt},
        {R"([{"kind":"allow_once"}])", std::nullopt},
        {R"([["O","allow_once","extra"]])", std::nullopt},
        {R"([{"optionId":"O","kind":"allow_once"},3])", std::nullopt},
        {R"({"optionId":"O","kind":"allow_once"})", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& [options, chosen] : cases) {
        EXPECT_EQ(choose_permission_option(*platform::json::parse(options)), chosen) << options;
    }
}

}  // namespace
