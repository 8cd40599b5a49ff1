// Console text of action events.
#include <gtest/gtest.h>

#include <string>

#include "domain/render/render_event.hpp"
#include "domain/render/sanitize.hpp"

namespace {

using tavrin_core::Json;
using tavrin_core::domain::events::ActionEvent;
using tavrin_core::domain::events::ToolCallStatus;
using tavrin_core::domain::render::render_event;

// One row of the table below: the name appears in the failure message, the event is the input, and
// an empty expected value means the event has to yield no text at all, which is a different result
// from an empty string.
struct RenderCase {
    const char* name;
    ActionEvent event;
    std::optional<std::string> expected;
};

// Sets just the kind and the output and leaves the other members at their defaults. The output is
// optional so that a message with no text at all and one holding only blanks can be tested apart.
ActionEvent text_event(const char* kind, std::optional<std::string> output) {
    return ActionEvent{.kind = kind, .output = std::move(output)};
}

// Builds a tool_call event whose input comes from JSON text. A null pointer leaves the input
// member untouched, while the text "null" stores a parsed JSON null; the table holds a row for
// both, and both must print just the tool's name.
ActionEvent tool(std::optional<std::string> name, const char* input_json,
                 std::optional<ToolCallStatus> status = std::nullopt,
                 std::optional<std::string> output = std::nullopt) {
    // Designated initialisers have to follow the order in which ActionEvent declares its members,
    // so moving one of these does not compile.
    ActionEvent event{.kind = "tool_call", .name = std::move(name), .output = std::move(output),
                      .status = status};
    if (input_json != nullptr) {
        event.input = Json::parse(input_json);
    }
    return event;
}

TEST(RenderEvent, RendersEachKindOfEvent) {
    // These strings sit on both sides of the cut. 121 letters become 119 plus the ellipsis, 120
    // characters in total, while 120 letters pass whole.
    const std::string a121 = std::string(121, 'a');
    const std::string a120 = std::string(120, 'a');
    std::string multi;  // 121 characters, the last ones two bytes each
    // 118 letters and three accented ones make 121 characters but 124 bytes. The expected text
    // keeps 118 letters, one accented letter and the ellipsis, so a cut that counted bytes would
    // fail or split a character.
    for (int i = 0; i < 118; ++i) multi += 'm';
    multi += "ééé";
    // The expected prefixes show which rule took the event: a dollar sign for a command, a pencil
    // for changed files, a triangle for the rest. A shell wrapper is removed only when the script
    // is its last word and its options are known ones, so `bash -c 'a' b` stays whole. In the
    // failure suffix a timeout hides the exit code, and the detail is the first output line that
    // is not blank, trimmed.
    const RenderCase cases[] = {
        {"message with blank and indented lines", text_event("message", " \n one\n\n  two \n"),
         "› one\n\n    two"},
        {"message with a line of spaces", text_event("message", "a\n   \nb"), "› a\n  \n  b"},
        {"reasoning with tab and CR", text_event("reasoning", "x\ty\r\nz"),
         "(thinking) x y\n           z"},
        {"blank reasoning", text_event("reasoning", " \n "), std::nullopt},
        {"message without output", text_event("message", std::nullopt), std::nullopt},
        {"tool result", text_event("tool_result", "out"), std::nullopt},
        {"bash -lc array", tool("shell", R"({"command":["bash","-lc","ls -la"]})"), "$ ls -la"},
        {"four-element array", tool("shell", R"({"command":["bash","-l","-c","ls"]})"),
         "$ bash -l -c ls"},
        {"bash -lc quoted script", tool("Bash", R"({"command":"bash -lc 'echo hi'"})"), "$ echo hi"},
        {"zsh path, login, double quotes",
         tool("Bash", R"({"command":"/usr/bin/zsh --login -c \"echo \\\"q\\\" \\\\n\""})"),
         "$ echo \"q\" \\n"},
        {"pwsh mixed case", tool("Bash", R"({"command":"PWSH.EXE -NoProfile -Command Get-Item"})"),
         "$ Get-Item"},
        {"script followed by more words", tool("Bash", R"({"command":"bash -c 'a' b"})"),
         "$ bash -c 'a' b"},
        {"unlisted option", tool("Bash", R"({"command":"bash -x -c 'a'"})"), "$ bash -x -c 'a'"},
        {"unclosed quote", tool("Bash", R"({"command":"bash -c 'a"})"), "$ bash -c 'a"},
        {"not a shell", tool("Bash", R"({"command":"python -c 'a'"})"), "$ python -c 'a'"},
        {"multi-line command", tool("Bash", R"({"command":"a\nb"})"), "$ a\n  b"},
        {"blank command", tool("Bash", R"({"command":"  "})"), "$"},
        {"edit with failure", tool("Edit", R"({"file_path":"src/a.cpp"})", ToolCallStatus::failed),
         "✎ src/a.cpp ✗ failed"},
        {"changes list", tool("patch", R"({"changes":[{"path":"a"},{"kind":"x"},{"path":"b"}]})"),
         "✎ a\n✎ b"},
        {"empty changes falls to generic line", tool("Edit", R"({"changes":[],"file_path":"f"})"),
         "▸ Edit f"},
        {"path before pattern", tool("Grep", R"({"pattern":"p","path":"dir"})"), "▸ Grep dir"},
        {"nameless tool with a number", tool(std::nullopt, R"({"n":1})"), "▸ tool {\"n\":1}"},
        {"string input keeps quotes", tool("T", R"("x")"), "▸ T \"x\""},
        {"empty object input", tool("T", "{}"), "▸ T"},
        {"null input", tool("T", "null"), "▸ T"},
        {"no input", tool("T", nullptr), "▸ T"},
        {"empty key argument keeps the space", tool("T", R"({"query":""})"), "▸ T "},
        {"121 characters cut", tool("T", ("{\"query\":\"" + a121 + "\"}").c_str()),
         "▸ T " + std::string(119, 'a') + "…"},
        {"120 characters whole", tool("T", ("{\"query\":\"" + a120 + "\"}").c_str()), "▸ T " + a120},
        {"multi-byte cut by characters", tool("T", ("{\"query\":\"" + multi + "\"}").c_str()),
         "▸ T " + std::string(118, 'm') + "é…"},
        {"line feed in argument", tool("T", R"({"query":"a\nb"})"), "▸ T a b"},
        {"exit code with detail",
         tool("Bash", R"({"command":"make","exit_code":2})", ToolCallStatus::completed,
              "\n  \n  error: boom \nmore"),
         "$ make ✗ exit 2: error: boom"},
        {"exit code 0", tool("Bash", R"({"command":"make","exit_code":0})"), "$ make"},
        {"fractional exit code", tool("Bash", R"({"command":"make","exit_code":2.5})"), "$ make"},
        {"failed with exit 0", tool("Bash", R"({"command":"make","exit_code":0})", ToolCallStatus::failed),
         "$ make ✗ exit 0"},
        {"timeout ignores code and output",
         tool("Bash", R"({"command":"make","exit_code":2})", ToolCallStatus::timeout, "x"),
         "$ make ✗ timed out"},
        {"interrupted", tool("T", nullptr, ToolCallStatus::interrupted), "▸ T ✗ interrupted"},
        {"control characters in a name", tool("a\x1b[31mb", nullptr), "▸ a [31mb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render_event(c.event), c.expected) << c.name;
    }
}

TEST(RenderEvent, SanitizeBlanksControlsButTheLineFeed) {
    using tavrin_core::domain::render::sanitize;
    EXPECT_EQ(sanitize("a\x07\xC2\x85\nb\xC2\xA0\x7F"), "a  \nb\xC2\xA0 ");
    // The literal is split because a hex escape takes in every hex digit that follows it: unsplit,
    // the 2 would become part of the escape.
    EXPECT_EQ(sanitize("\xC2\x9B" "2J"), " 2J");     // the one-character CSI
    EXPECT_EQ(sanitize("ok\xFF"), "ok\xEF\xBF\xBD");  // not UTF-8
}

}  // namespace
