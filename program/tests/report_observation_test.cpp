/*
 * Pins the one-line JSON that `to_json` writes for each kind of observation, from an opened turn
 * to tool calls and judge decisions. Sample events and a usage record are built first, then placed
 * in a table of observations with their expected texts, and a loop writes and compares them. The
 * rows cover optional members both set and unset, because the two event types treat an unset
 * member differently: a `ToolEvent` drops it, while an `ActionEvent` writes most of them as null.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "report/observation.hpp"
#include "report/observation_writer.hpp"

using namespace quorvel::report;
using tavrin_core::domain::events::ActionEvent;
using tavrin_core::domain::events::TimingSource;
using tavrin_core::domain::events::ToolCallStatus;

TEST(ObservationWriter, OneCompactLinePerStep)
{
    const ToolEvent bare_tool{.kind = "tool_call", .index = 2};
    const ToolEvent named_tool{.kind = "tool_call", .name = "Read", .index = 0, .tool_call_id = "c"};
    // The observation takes this by pointer, so it must outlive the table. The cache counts and
    // the cost are unset and do not appear in the output.
    const Usage usage{.input_tokens = 1200, .output_tokens = 300};
    // With just a kind and an index, the other members of an action are still written as null, in
    // a fixed order. `timing_source` is the exception and is left out when unset.
    const ActionEvent action{.kind = "tool_call", .index = 5};
    // The input is parsed into `ordered_json` so that `cmd` stays before `n`, and 1.0 must not
    // shrink to 1. The cast comes before the shift because shifting a plain `int` by 64 is
    // undefined; the result is 18446744073709551616.
    const ActionEvent timed{
        .kind = "tool_result",
        .name = "Bash",
        .input = nlohmann::ordered_json::parse(R"({"cmd":"ls","n":1.0})"),
        .output = "a\nb",
        .index = 6,
        .tool_call_id = "t",
        .started_at = "2026-01-01T00:00:00.000Z",
        .finished_at = "2026-01-01T00:00:01.000Z",
        // Beyond 64 bits: written with every digit.
        .duration_ms = static_cast<unsigned __int128>(1) << 64,
        .status = ToolCallStatus::interrupted,
        .timing_source = TimingSource::stdout_observed,
    };

    struct Row {
        const char* name;
        Observation observation;
        std::string expected;
    };
    // `\xE2\x80\xA6` is one character in UTF-8, and its three bytes must pass through unescaped.
    // Rows that hold it use ordinary literals, since a raw string would keep the backslashes as
    // text. A hex escape swallows any hex digits that follow, so a letter such as `a` placed
    // straight after `\xA6` would change the byte. `harness` and `model` are independent: either
    // may appear without the other, and `harness` comes first. `Decision::continue_` is written as
    // `continue`, without the underscore that the C++ keyword makes necessary.
    const Row rows[] = {
        {"turn opened",
         ObservationTurnOpened{.turn = 1,
                               .role = Role::user,
                               .instruction = "\xE2\x80\xA6",
                               .started_at = "2026-01-01T00:00:00.000Z"},
         "{\"type\":\"turn_opened\",\"turn\":1,\"role\":\"user\",\"instruction\":\"\xE2\x80\xA6\","
         "\"started_at\":\"2026-01-01T00:00:00.000Z\"}"},
        {"message", ObservationMessage{.turn = 1, .role = Role::assistant, .text = "\xE2\x80\xA6"},
         "{\"type\":\"message\",\"turn\":1,\"role\":\"assistant\",\"text\":\"\xE2\x80\xA6\"}"},
        {"message with empty text", ObservationMessage{.turn = 3, .role = Role::user, .text = ""},
         R"({"type":"message","turn":3,"role":"user","text":""})"},
        {"turn closed with usage and harness",
         ObservationTurnClosed{.turn = 1,
                               .role = Role::assistant,
                               .usage = &usage,
                               .started_at = "\xE2\x80\xA6",
                               .finished_at = "\xE2\x80\xA6",
                               .harness = "\xE2\x80\xA6"},
         "{\"type\":\"turn_closed\",\"turn\":1,\"role\":\"assistant\",\"usage\":{\"input_tokens\":1200,"
         "\"output_tokens\":300},\"started_at\":\"\xE2\x80\xA6\",\"finished_at\":\"\xE2\x80\xA6\","
         "\"harness\":\"\xE2\x80\xA6\"}"},
        {"turn closed with nothing optional",
         ObservationTurnClosed{.turn = 2, .role = Role::assistant, .started_at = "s", .finished_at = "f"},
         R"({"type":"turn_closed","turn":2,"role":"assistant","started_at":"s","finished_at":"f"})"},
        {"turn closed with model only",
         ObservationTurnClosed{.turn = 2, .role = Role::assistant, .started_at = "s", .finished_at = "f",
                               .model = "m"},
         R"({"type":"turn_closed","turn":2,"role":"assistant","started_at":"s","finished_at":"f","model":"m"})"},
        {"turn failed with harness and model",
         ObservationTurnFailed{.turn = 2, .started_at = "s", .finished_at = "f", .error = "\xE2\x80\xA6",
                               .harness = "codex", .model = "m"},
         "{\"type\":\"turn_failed\",\"turn\":2,\"started_at\":\"s\",\"finished_at\":\"f\",\"error\":\"\xE2\x80\xA6\","
         "\"harness\":\"codex\",\"model\":\"m\"}"},
        {"turn failed with no harness",
         ObservationTurnFailed{.turn = 1, .started_at = "s", .finished_at = "f", .error = "e"},
         R"({"type":"turn_failed","turn":1,"started_at":"s","finished_at":"f","error":"e"})"},
        {"judge decided without run id",
         ObservationJudgeDecided{.turn = 1,
                                 .judge = "\xE2\x80\xA6",
                                 .kind = "command",
                                 .decision = Decision::continue_,
                                 .reason = "\xE2\x80\xA6"},
         "{\"type\":\"judge_decided\",\"turn\":1,\"judge\":\"\xE2\x80\xA6\",\"kind\":\"command\","
         "\"decision\":\"continue\",\"reason\":\"\xE2\x80\xA6\"}"},
        {"judge decided with run id",
         ObservationJudgeDecided{.turn = 4, .judge = "j", .kind = "tavrin", .decision = Decision::unparseable,
                                 .reason = "r", .run_id = "run-1"},
         R"({"type":"judge_decided","turn":4,"judge":"j","kind":"tavrin","decision":"unparseable","reason":"r","run_id":"run-1"})"},
        {"tool without name", ObservationTool{.turn = 1, .event = bare_tool},
         R"({"type":"tool","turn":1,"event":{"kind":"tool_call","index":2}})"},
        {"judge tool", ObservationJudgeTool{.turn = 2, .judge = "a", .event = named_tool},
         R"({"type":"judge_tool","turn":2,"judge":"a","event":{"kind":"tool_call","name":"Read","index":0,"tool_call_id":"c"}})"},
        {"action with only kind and index", ObservationAction{.turn = 1, .event = action},
         R"({"type":"action","turn":1,"event":{"kind":"tool_call","name":null,"input":null,"output":null,"index":5,)"
         R"("tool_call_id":null,"started_at":null,"finished_at":null,"duration_ms":null,"status":null}})"},
        {"action with every member", ObservationAction{.turn = 1, .event = timed},
         R"({"type":"action","turn":1,"event":{"kind":"tool_result","name":"Bash","input":{"cmd":"ls","n":1.0},)"
         R"("output":"a\nb","index":6,"tool_call_id":"t","started_at":"2026-01-01T00:00:00.000Z",)"
         R"("finished_at":"2026-01-01T00:00:01.000Z","duration_ms":18446744073709551616,"status":"interrupted",)"
         R"("timing_source":"stdout_observed"}})"},
    };
    for (const auto& row : rows) {
        // The comparison is on the text, not on parsed JSON, so reordering members or adding a
        // space fails a row even if the meaning is unchanged. The newline inside `output` has to
        // be written as an escape, which keeps the whole observation on one line.
        EXPECT_EQ(to_json(row.observation), row.expected) << row.name;
    }
}
