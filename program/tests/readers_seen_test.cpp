/*
 * Tests the reader that turns one JSON observation into a Seen variant, from raw text through
 * seen_from_text and from an already parsed value through seen_from_value. The two ways should
 * agree on results and messages, but they differ in two respects: text can give a position for a
 * refusal and can notice a repeated member, while a parsed value can do neither. The helpers below
 * reduce either way to a string, or run both and compare them. The tests cover observations made
 * by the writer, odd tags and shapes, repeats, and members that must be kept as written.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.hpp"
#include "report/observation.hpp"
#include "report/readers/seen.hpp"

namespace {

using namespace quorvel::report;
using tavrin_core::domain::events::ActionEvent;
using tavrin_core::domain::events::ToolCallStatus;

// What reading `text` gives: "ok", or the refusal's message followed by
// " (positioned)" when it names a place in the text.
std::string text_outcome(std::string_view text)
{
    auto seen = seen_from_text(text);
    if (seen) {
        return "ok";
    }
    return seen.error().message() + (seen.error().position() ? " (positioned)" : "");
}

// Gives the refusal's message without a marker, since a parsed value has no place in a text to
// point at. A position turning up here is itself a failure. The text must be valid JSON, otherwise
// the test fails before the reader is reached.
std::string value_outcome(std::string_view text)
{
    auto value = platform::json::parse(text);
    if (!value) {
        ADD_FAILURE() << "not JSON: " << text;
        return "<not JSON>";
    }
    auto seen = seen_from_value(std::move(*value));
    if (!seen) {
        EXPECT_FALSE(seen.error().position()) << text;
        return seen.error().message();
    }
    return "ok";
}

// Uses EXPECT and not ASSERT because the fatal form returns without a value and can't be used in a
// function that returns a Seen. When reading the text fails, the failure is recorded and SeenOther
// is returned to give the caller something to compare. A test that expects SeenOther therefore
// still fails through the recorded expectation.
Seen read_both_ways(std::string_view text)
{
    auto from_text = seen_from_text(text);
    EXPECT_TRUE(from_text) << text << ": " << from_text.error().text();
    auto value = platform::json::parse(text);
    EXPECT_TRUE(value) << text;
    auto from_value = seen_from_value(std::move(value.value()));
    EXPECT_TRUE(from_value) << text << ": " << from_value.error().text();
    // Both results have to be present before they are dereferenced, as the expectations above do
    // not stop the function.
    if (from_text && from_value) {
        EXPECT_EQ(*from_text, *from_value) << text;
    }
    return from_text.value_or(SeenOther{});
}

TEST(SeenReader, EveryObservationTheRunWritesReadsBack)
{
    const ToolEvent tool{.kind = "tool_call", .name = "Read", .input = platform::json::Value::parse(R"({"p":"a"})"),
                         .index = 2, .tool_call_id = "c"};
    const ActionEvent action{.kind = "tool_call",
                             .name = "Read",
                             .index = 4,
                             .started_at = "2026-01-01T00:00:00.000Z",
                             .duration_ms = 1234,
                             .status = ToolCallStatus::completed};
    // The observation holds a pointer to this object, so it has to live until the rows have been
    // written to JSON in the loop.
    const Usage usage{.input_tokens = 3};
    struct Row {
        const char* name;
        Observation observation;
        Seen expected;
    };
    // The expected side shows what a reader of observations keeps. A tool observation is reduced
    // to SeenOther, while a judge's tool event is kept whole. The turn number survives in
    // SeenTurnOpened but not in the other variants listed, and the usage of a closed turn is
    // dropped. Optional members that were not set must come back as nullopt, not as empty strings.
    const Row rows[] = {
        {"turn opened", ObservationTurnOpened{.turn = 3, .role = Role::assistant, .instruction = "go",
                                              .started_at = "2026-01-01T00:00:00.000Z"},
         SeenTurnOpened{3, Role::assistant, "go"}},
        {"tool", ObservationTool{.turn = 3, .event = tool}, SeenOther{}},
        {"action", ObservationAction{.turn = 3, .event = action}, SeenAction{action}},
        {"message", ObservationMessage{.turn = 3, .role = Role::user, .text = "hi"}, SeenMessage{Role::user, "hi"}},
        {"turn closed", ObservationTurnClosed{.turn = 3, .role = Role::assistant, .usage = &usage,
                                              .started_at = "s", .finished_at = "f", .harness = "claude",
                                              .model = "m"},
         SeenTurnClosed{Role::assistant, "s", "f", "claude", "m"}},
        {"turn closed, nothing optional", ObservationTurnClosed{.turn = 1, .role = Role::user, .started_at = "s",
                                                               .finished_at = "f"},
         SeenTurnClosed{Role::user, "s", "f", std::nullopt, std::nullopt}},
        {"turn failed", ObservationTurnFailed{.turn = 2, .started_at = "s", .finished_at = "f", .error = "e",
                                              .harness = "codex", .model = "m"},
         SeenTurnFailed{"s", "f", "e", "codex", "m"}},
        {"turn failed, no harness ran", ObservationTurnFailed{.turn = 1, .started_at = "s", .finished_at = "f",
                                                              .error = "e"},
         SeenTurnFailed{"s", "f", "e", std::nullopt, std::nullopt}},
        {"judge decided", ObservationJudgeDecided{.turn = 2, .judge = "a", .kind = "command",
                                                  .decision = Decision::no_instruction, .reason = "r",
                                                  .run_id = "run"},
         SeenJudgeDecided{"a", "command", Decision::no_instruction, "r", "run"}},
        {"judge tool", ObservationJudgeTool{.turn = 2, .judge = "a", .event = tool}, SeenJudgeTool{"a", tool}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(read_both_ways(to_json(row.observation)), row.expected) << row.name;
    }
}

TEST(SeenReader, TagsAndShapes)
{
    struct Row {
        const char* name;
        std::string text;
        std::string from_text;
        // Leaving this empty is a shorthand, so it can't be used to expect an empty outcome. Rows
        // whose text outcome ends in the position marker and which are also read as a value have
        // to spell out the message here.
        std::string from_value;  // empty: as from_text, without the position
    };
    // The tag may come last, so the other members are held back until it is known. That is why
    // refusals about the tag, the outer shape or the end of the text have a position, and refusals
    // about held members do not. A tag that names no variant, such as an empty one, is accepted.
    // In array form the tag comes first and is not counted: ["message","user"] has length 1 and
    // ["message","user","hi","x"] has length 3. A tool observation ignores extra members as an
    // object but refuses extra elements as an array.
    const std::vector<Row> rows = {
        {"tag last", R"({"turn":1,"role":"user","instruction":"i","started_at":"s","type":"turn_opened"})", "ok", ""},
        {"tool", R"({"type":"tool","turn":1,"event":{"kind":"k"}})", "ok", ""},
        {"empty tag", R"({"type":""})", "ok", ""},
        {"capital T", R"({"type":"Turn_opened"})", "ok", ""},
        {"result tag alone", R"({"type":"result"})", "ok", ""},
        {"only the tag", R"({"type":"turn_opened"})", "missing field `turn`", ""},
        {"tag a number", R"({"type":5})", "invalid type: integer `5`, expected variant identifier (positioned)",
         "invalid type: integer `5`, expected variant identifier"},
        {"tag null", R"({"type":null})", "invalid type: null, expected variant identifier (positioned)",
         "invalid type: null, expected variant identifier"},
        {"empty object", "{}", "missing field `type` (positioned)", "missing field `type`"},
        {"empty array", "[]", "missing field `type` (positioned)", "missing field `type`"},
        {"a string", R"("s")", "invalid type: string \"s\", expected internally tagged enum Seen (positioned)",
         "invalid type: string \"s\", expected internally tagged enum Seen"},
        {"message, no text", R"({"type":"message","role":"user"})", "missing field `text`", ""},
        {"message, neither", R"({"type":"message"})", "missing field `role`", ""},
        {"turn -1", R"({"type":"turn_opened","turn":-1,"role":"user","instruction":"i"})",
         "invalid value: integer `-1`, expected usize", ""},
        {"turn 1.0", R"({"type":"turn_opened","turn":1.0,"role":"user","instruction":"i"})",
         "invalid type: floating point `1.0`, expected usize", ""},
        {"role holding {}", R"({"type":"message","role":{"user":{}},"text":"t"})", "ok", ""},
        {"decision capitalised", R"({"type":"judge_decided","judge":"j","kind":"k","decision":"Done","reason":"r"})",
         "unknown variant `Done`, expected one of `done`, `continue`, `no_instruction`, `unparseable`, `error`", ""},
        {"turn closed without finished_at", R"({"type":"turn_closed","role":"user","started_at":"s"})",
         "missing field `finished_at`", ""},
        {"array message", R"(["message","user","hi"])", "ok", ""},
        {"array message, short", R"(["message","user"])",
         "invalid length 1, expected struct variant Seen::Message with 2 elements", ""},
        {"array message, long", R"(["message","user","hi","x"])", "invalid length 3, expected 2 elements in sequence",
         ""},
        {"array action, long", R"(["action",{"kind":"k","index":0},1])",
         "invalid length 2, expected 1 element in sequence", ""},
        {"array turn closed", R"(["turn_closed","user","s","f"])", "ok", ""},
        {"turn failed without its error", R"({"type":"turn_failed","turn":1,"started_at":"s","finished_at":"f"})",
         "missing field `error`", ""},
        {"array turn failed", R"(["turn_failed","s","f","e"])", "ok", ""},
        {"array tool", R"(["tool"])", "ok", ""},
        {"array tool with more", R"(["tool",1])", "invalid length 1, expected 0 elements in sequence", ""},
        {"judge tool event a string", R"({"type":"judge_tool","judge":"j","event":"s"})",
         "invalid type: string \"s\", expected struct ToolEvent", ""},
        {"action event without index", R"({"type":"action","event":{"kind":"k"}})", "missing field `index`", ""},
        {"trailing characters", R"({"type":"tool"} x)", "trailing characters (positioned)", ""},
        {"empty text", "", "EOF while parsing a value (positioned)", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(text_outcome(row.text), row.from_text) << row.name << ": " << row.text;
        // Two rows are left out because their text is not one complete JSON value, so the parser
        // would refuse it before the reader could be asked. The name is compared through
        // std::string because comparing two character pointers would compare addresses.
        if (!row.text.empty() && row.name != std::string("trailing characters")) {
            const std::string expected = row.from_value.empty() ? row.from_text : row.from_value;
            EXPECT_EQ(value_outcome(row.text), expected) << row.name << ": " << row.text;
        }
    }
}

// Text keeps every member as written, so a repeat is refused; a parsed value
// holds one member per name, the last value given.
TEST(SeenReader, RepeatedMembers)
{
    struct Row {
        const char* name;
        const char* text;
        const char* from_text;
    };
    // A repeated tag is met while the text is still being read and gets a position. Repeats among
    // the held members, or inside an event, are found later and have none. Members are judged in
    // the order written: role 5 is refused as a wrong type before the second role is reached.
    const Row rows[] = {
        {"two tags, same value", R"({"type":"tool","type":"tool"})", "duplicate field `type` (positioned)"},
        {"two roles", R"({"type":"message","role":"user","role":"user","text":"t"})", "duplicate field `role`"},
        {"event names kind twice", R"({"type":"action","event":{"kind":"a","index":0,"kind":"b"}})",
         "duplicate field `kind`"},
        {"tool event names index twice", R"({"type":"judge_tool","judge":"j","event":{"kind":"a","index":0,"index":1}})",
         "duplicate field `index`"},
        // A bad value met before the repeat is what is reported.
        {"bad value before the repeat", R"({"type":"message","role":5,"role":"user","text":"t"})",
         "invalid type: integer `5`, expected string or map"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(text_outcome(row.text), row.from_text) << row.name;
    }
    // The same kind of repeat that text refuses is accepted here, because parsing has already
    // dropped the first role and the reader sees a single one.
    EXPECT_EQ(value_outcome(R"({"type":"message","role":"user","role":"system","text":"t"})"), "ok");

    auto action = seen_from_value(platform::json::parse(R"({"type":"action","event":{"kind":"a","index":0,"kind":"b"}})").value());
    ASSERT_TRUE(action);
    // The event names kind as a and then as b, and the later one wins, in nested objects as well
    // as at the top.
    EXPECT_EQ(std::get<SeenAction>(*action).event.kind, "b");
    // The journal line that says `result` and then `message` is an
    // observation: the parsed line keeps the last tag.
    auto line = seen_from_value(platform::json::parse(R"({"type":"result","role":"user","type":"message","text":"t"})").value());
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, Seen(SeenMessage{Role::user, "t"}));
}

// Values are carried over without being interpreted, and different spellings of the same content
// give equal results. The calls through read_both_ways also check that text and parsed value
// agree.
TEST(SeenReader, MembersKeepWhatWasWritten)
{
    EXPECT_EQ(read_both_ways(R"({"role":"user","type":"message","text":"hi","turn":2})"), Seen(SeenMessage{Role::user, "hi"}));
    // The start time is plain text to this reader, so "no time" passes through unchanged. A null
    // harness and a missing model both read as nullopt.
    EXPECT_EQ(read_both_ways(R"({"type":"turn_closed","role":"user","finished_at":"f","started_at":"no time","harness":null})"),
              Seen(SeenTurnClosed{Role::user, "no time", "f", std::nullopt, std::nullopt}));
    // Three spellings must give this one value: input left out, input null, and the event as an
    // array of one element. An index is not needed here, unlike in an action's event, where
    // leaving it out is refused.
    const Seen kind_only = SeenJudgeTool{"j", ToolEvent{.kind = "k"}};
    EXPECT_EQ(read_both_ways(R"({"type":"judge_tool","judge":"j","event":{"kind":"k"}})"), kind_only);
    EXPECT_EQ(read_both_ways(R"({"type":"judge_tool","judge":"j","event":{"kind":"k","input":null}})"), kind_only);
    EXPECT_EQ(read_both_ways(R"({"type":"judge_tool","judge":"j","event":["k"]})"), kind_only);
    const Seen action = read_both_ways(R"({"type":"action","turn":1,"event":{"kind":"k","index":0,"duration_ms":1234}})");
    // The assertion has to come first, because std::get throws when the variant holds another
    // alternative. The 1234 in the text is then compared as a duration in milliseconds, with no
    // scaling.
    ASSERT_TRUE(std::holds_alternative<SeenAction>(action));
    EXPECT_TRUE(std::get<SeenAction>(action).event.duration_ms == tavrin_core::domain::usage::Millis(1234));
}

}  // namespace
