// Recognising harness output line shapes and reading their partial actions.
#include <gtest/gtest.h>

#include <string>

#include "json/writer.hpp"
#include "domain/events/line_shapes.hpp"

namespace {

using tavrin_core::Json;
using namespace tavrin_core::domain::events;

// A readable summary of what a line gives: "label: record; record", each
// record as kind/name/input/output/id/finished/status with "-" for absent.
std::string summary(const Json& line) {
    // The whole expected text hangs on this one result: its label says which shape matched, and
    // its records carry what the line contributed. Json's own parsing happens in the callers, so
    // malformed text never reaches this point.
    auto shape = parse_line(line);
    if (!shape) {
        // Returned without a colon, which keeps it distinct from a recognised line with no
        // records, whose text is the label and a bare colon, as in "codex-app-server-items:".
        return "unrecognised";
    }
    std::string out(shape->label);
    out += ':';
    // Records are printed in the order parse_line gives them, so a change in that order fails the
    // comparison. An assistant line holding thinking, text and tool_use blocks must give
    // reasoning, message and tool_call in that sequence.
    for (const PartialEvent& r : shape->records) {
        out += ' ';
        out += r.kind;
        // An empty name prints as nothing between two slashes, while an absent one prints "-".
        // That is how the member named exactly ToolCall shows up as "tool_call//-".
        out += '/' + r.name.value_or("-");
        // The input is dumped as compact JSON with its members in stored order, so the
        // expectations also pin member order, such as receiver_thread_ids before prompt when the
        // item had them that way.
        out += '/' + (r.input ? platform::json::dump(*r.input) : "-");
        // Output goes in raw, without escaping. A line break in the output is a real line break in
        // the summary, which is why the expected text of the completed codex command runs over two
        // source lines.
        out += '/' + r.output.value_or("-");
        out += '/' + r.tool_call_id.value_or("-");
        out += r.finished ? "/done" : "/open";
        // Building a std::string gives both arms of the conditional one string type, so '/' is
        // joined by string concatenation. Between a char and a plain character pointer, + would be
        // pointer arithmetic.
        out += '/' + (r.status ? std::string(word(*r.status)) : "-");
        // Each record is closed by a semicolon, the last one included, so every non-empty
        // expectation ends in one.
        out += ';';
    }
    return out;
}

// One row of the shape table. A new row needs only a line and the exact summary text it must give.
struct ShapeCase {
    const char* name;
    // Raw JSON text. Inside the raw string literals a backslash sequence such as \n is JSON's own
    // escape and is decoded by Json::parse, not by the C++ compiler.
    const char* line;
    // The full result of summary(), compared character by character, or "unrecognised" when
    // parse_line must give nothing.
    const char* expected;
};

// Several rows carry marks of more than one shape or more than one source for a field, so they fix
// precedence as well as recognition. A line with both a tool part and content blocks must be read
// as opencode-parts, and the text "hi" in its content must not appear at all.
TEST(LineShapes, RecognisesEachShapeInOrder) {
    // For ids, the presence of the preferred key decides, not whether its value is usable: a
    // numeric callID or a null call_id gives no id even though id or toolCallId holds a string.
    // Outputs differ: an opencode error text is used only when there is no output, whereas an mcp
    // error message displaces the result. Reasoning falls back from a blank summary to content,
    // where ["a",1,"b"] skips the number and joins the strings with a line break.
    const ShapeCase cases[] = {
        {"opencode running part",
         R"({"type":"tool_use","part":{"type":"tool","tool":"bash","callID":"c1","state":{"status":"running","input":{"cmd":"ls"}}}})",
         R"(opencode-parts: tool_call/bash/{"cmd":"ls"}/-/c1/open/-;)"},
        {"opencode part wins over content blocks",
         R"({"type":"assistant","content":[{"type":"text","text":"hi"}],"part":{"type":"tool","id":"p1","state":{"status":"completed","output":"ok"}}})",
         "opencode-parts: tool_call/-/-/ok/p1/done/-;"},
        {"opencode error state is finished without status",
         R"({"part":{"type":"tool","callID":"c","state":{"status":"error"}}})",
         "opencode-parts: tool_call/-/-/-/c/done/-;"},
        {"opencode failed part shows its error text",
         R"({"type":"tool_use","part":{"type":"tool","tool":"bash","callID":"c","state":{"status":"error","input":{"command":"x"},"error":"x: not found","time":{"start":1,"end":2}}}})",
         R"(opencode-parts: tool_call/bash/{"command":"x"}/x: not found/c/done/-;)"},
        {"opencode failed part keeps an output it has",
         R"({"part":{"type":"tool","callID":"c","state":{"status":"error","output":"partial","error":"boom"}}})",
         "opencode-parts: tool_call/-/-/partial/c/done/-;"},
        {"opencode part without state",
         R"({"part":{"type":"tool","tool":"read","callID":"c"}})",
         "opencode-parts: tool_call/read/-/-/c/done/-;"},
        {"opencode numeric callID hides id",
         R"({"part":{"type":"tool","callID":7,"id":"p"}})",
         "opencode-parts: tool_call/-/-/-/-/done/-;"},
        {"cursor completed call",
         R"({"type":"tool_call","subtype":"completed","call_id":"k1","tool_call":{"x":{},"readToolCall":{"args":{"path":"a"},"result":{"success":{"stdout":"text"}}}}})",
         R"(cursor-tool-calls: tool_call/read/{"path":"a"}/text/k1/done/-;)"},
        {"cursor call member named exactly ToolCall",
         R"({"type":"tool_call","subtype":"completed","tool_call":{"toolCallId":"t","ToolCall":{}}})",
         "cursor-tool-calls: tool_call//-/-/t/done/-;"},
        {"cursor null call_id hides toolCallId",
         R"({"type":"tool_call","subtype":"completed","call_id":null,"tool_call":{"toolCallId":"t","lsToolCall":{}}})",
         "cursor-tool-calls: tool_call/ls/-/-/-/done/-;"},
        {"cursor started call", R"({"type":"tool_call","subtype":"started","tool_call":{"lsToolCall":{}}})",
         "unrecognised"},
        {"cursor call member holding a string",
         R"({"type":"tool_call","subtype":"completed","tool_call":{"lsToolCall":"x"}})",
         "unrecognised"},
        {"codex agent message", R"({"type":"item.completed","item":{"type":"agent_message","text":" done "}})",
         "codex-items: message/-/-/ done /-/done/-;"},
        {"codex started agent message", R"({"type":"item.started","item":{"type":"agent_message","text":"x"}})",
         "unrecognised"},
        {"codex blank agent message", R"({"type":"item.completed","item":{"type":"agent_message","text":" \n"}})",
         "unrecognised"},
        {"codex unknown item type", R"({"type":"item.completed","item":{"type":"todo_list"}})",
         "unrecognised"},
        {"codex command started",
         R"({"type":"item.started","item":{"id":"i1","type":"command_execution","command":"ls","exit_code":0}})",
         R"(codex-items: tool_call/command_execution/{"command":"ls"}/-/i1/open/-;)"},
        {"codex command completed",
         R"({"type":"item.completed","item":{"id":"i1","type":"command_execution","command":["ls"],"exit_code":0,"aggregated_output":"a\n","status":"completed"}})",
         R"(codex-items: tool_call/command_execution/{"command":["ls"],"exit_code":0}/a
/i1/done/completed;)"},
        {"codex tool item without id", R"({"type":"item.completed","item":{"type":"web_search","query":"q"}})",
         R"(codex-items: tool_call/web_search/{"query":"q"}/-/-/done/-;)"},
        {"codex mcp error wins over result",
         R"({"type":"item.completed","item":{"id":"m","type":"mcp_tool_call","tool":"t","error":{"message":"bad"},"result":1}})",
         "codex-items: tool_call/t/-/bad/m/done/failed;"},
        {"codex mcp null result",
         R"({"type":"item.updated","item":{"id":"m","type":"mcp_tool_call","result":null}})",
         "codex-items: tool_call/mcp_tool_call/-/null/m/open/-;"},
        {"codex collab without members", R"({"type":"item.completed","item":{"id":"c","type":"collab_tool_call"}})",
         "codex-items: tool_call/collab_tool_call/{}/-/c/done/-;"},
        {"codex collab in item order",
         R"({"type":"item.completed","item":{"receiver_thread_ids":[1],"type":"collab_tool_call","prompt":"p"}})",
         R"(codex-items: tool_call/collab_tool_call/{"receiver_thread_ids":[1],"prompt":"p"}/-/-/done/-;)"},
        {"codex file change", R"({"type":"item.completed","item":{"type":"file_change","changes":[{"path":"a"}]}})",
         R"(codex-items: tool_call/file_change/{"changes":[{"path":"a"}]}/-/-/done/-;)"},
        {"app-server reasoning start", R"({"method":"item/started","params":{"item":{"type":"reasoning"}}})",
         "codex-app-server-items:"},
        {"app-server unhandled type", R"({"method":"item/completed","params":{"item":{"type":"plan"}}})",
         "codex-app-server-items:"},
        {"app-server reasoning from content when summary blank",
         R"({"method":"item/completed","params":{"item":{"type":"reasoning","summary":[" "],"content":["a",1,"b"]}}})",
         "codex-app-server-items: reasoning/-/-/a\nb/-/done/-;"},
        {"app-server command",
         R"({"method":"item/completed","params":{"item":{"id":"x","type":"commandExecution","command":"ls","exitCode":2,"aggregatedOutput":"o"}}})",
         R"(codex-app-server-items: tool_call/command_execution/{"command":"ls","exit_code":2}/o/x/done/failed;)"},
        {"app-server command not a string",
         R"({"method":"item/started","params":{"item":{"id":"x","type":"commandExecution","command":["ls"]}}})",
         "codex-app-server-items: tool_call/command_execution/-/-/x/open/-;"},
        {"assistant blocks in order",
         R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"hi"},{"type":"tool_use","id":"u1","name":"Bash","input":{"command":"ls"}},{"type":"image"}]}})",
         R"(content-blocks: reasoning/-/-/hm/-/done/-; message/-/-/hi/-/done/-; tool_call/Bash/{"command":"ls"}/-/u1/done/-;)"},
        {"user text blocks only", R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"x"}]}})",
         "unrecognised"},
        {"user tool result with block texts",
         R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"u1","content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}]}]}})",
         "content-blocks: tool_result/-/-/a\nb/u1/done/-;"},
        {"tool result without texts", R"({"content":[{"type":"tool_result","content":[{"type":"image"}]}]})",
         "content-blocks: tool_result/-/-/-/-/done/-;"},
        {"tool result with empty text", R"({"content":[{"type":"tool_result","content":""}]})",
         "content-blocks: tool_result/-/-//-/done/-;"},
        {"role makes an assistant line", R"({"message":{"role":"assistant","content":[{"type":"text","text":"x"}]}})",
         "content-blocks: message/-/-/x/-/done/-;"},
        {"empty content array", R"({"type":"assistant","content":[]})", "unrecognised"},
        {"not an object", R"([{"part":{"type":"tool"}}])", "unrecognised"},
    };
    for (const auto& c : cases) {
        // The case name is printed on failure. EXPECT_EQ does not stop the loop, so one run
        // reports every row that differs.
        EXPECT_EQ(summary(Json::parse(c.line)), c.expected) << c.name;
    }
}

// One row of the status table, which calls item_status on a bare item rather than on a whole
// output line.
struct StatusCase {
    const char* name;
    const char* item;
    // nullopt means that no rule could decide, which is a result of its own and differs from
    // failed.
    std::optional<ToolCallStatus> expected;
};

// The rows fix the order of the rules. Timeout beats an error, but an error beats completed, even
// when it is an empty object; a null error counts as none. Only when the status word settles
// nothing does a command's exit code decide.
TEST(LineShapes, ItemStatusFollowsTheFirstRuleThatApplies) {
    // For a command, exit code 0 gives completed and any other integer, such as 3 or -1, gives
    // failed. A value of 2.0 is not an integer and decides nothing. A present exit_code of the
    // wrong type also blocks the exitCode spelling, so "0" beside exitCode 0 stays undecided.
    // Status words match by exact case.
    const StatusCase cases[] = {
        {"completed with error", R"({"status":"completed","error":{}})", ToolCallStatus::failed},
        {"timeout with error", R"({"status":"timeout","error":{}})", ToolCallStatus::timeout},
        {"cancelled", R"({"status":"canceled"})", ToolCallStatus::interrupted},
        {"null error and success", R"({"status":"success","error":null})", ToolCallStatus::completed},
        {"declined", R"({"status":"declined"})", ToolCallStatus::failed},
        {"unlisted status, exit 0", R"({"type":"command_execution","status":"x","exit_code":0})",
         ToolCallStatus::completed},
        {"exit code 3", R"({"type":"commandExecution","exitCode":3})", ToolCallStatus::failed},
        {"negative exit code", R"({"type":"commandExecution","exitCode":-1})", ToolCallStatus::failed},
        {"fractional exit code", R"({"type":"command_execution","exit_code":2.0})", std::nullopt},
        {"text exit code hides exitCode", R"({"type":"command_execution","exit_code":"0","exitCode":0})",
         std::nullopt},
        {"status word in other case", R"({"status":"Completed"})", std::nullopt},
        {"status not a string", R"({"status":1})", std::nullopt},
        {"empty item", "{}", std::nullopt},
    };
    for (const auto& c : cases) {
        // The comparison is between optionals, so a status returned where nullopt is expected
        // fails just as a wrong status does.
        EXPECT_EQ(item_status(Json::parse(c.item)), c.expected) << c.name;
    }
}

TEST(LineShapes, TurnEndLinesOfEachFamily) {
    EXPECT_TRUE(is_turn_end_line(Json::parse(R"({"type":"turn.completed"})"), false));
    EXPECT_FALSE(is_turn_end_line(Json::parse(R"({"type":"turn.completed"})"), true));
    // This family has two spellings: an underscore in the line's own type, and a hyphen in the
    // type of its part on the next check. Both must be matched as written.
    EXPECT_TRUE(is_turn_end_line(Json::parse(R"({"type":"step_finish"})"), true));
    EXPECT_TRUE(is_turn_end_line(Json::parse(R"({"part":{"type":"step-finish"}})"), true));
    EXPECT_FALSE(is_turn_end_line(Json::parse(R"({"part":{"type":"step-finish"}})"), false));
}

}  // namespace
