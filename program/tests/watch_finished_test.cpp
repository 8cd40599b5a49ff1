/*
 * Checks the result and failure lines of a watch journal from building to reading back. A
 * RunOutcome goes through build_finished into a Finished, line() writes it as JSON with its type
 * in front, and parse_own_record with finished_from_value or failure_report_from_value turns the
 * line into a record again, which must equal the first. The refusal tests leave the writer out and
 * hand JSON texts straight to the readers, pairing each with "ok" or the exact error. Member
 * order, omitted members, number forms and error wording are therefore all pinned here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "mirror_support.hpp"
#include "report/readers/failure_report.hpp"
#include "report/readers/finished.hpp"
#include "report/readers/own_record_text.hpp"
#include "report/readers/report_records.hpp"
#include "report/report_writer.hpp"
#include "watch/finished.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::report;
using mirror_test::expect_outcomes;
using mirror_test::read_text;
using watch::Finished;
using watch::FinishedCheck;
using watch::FinishedEval;

// A journal line: `type` first, then the record's members at the top level.
template <class R>
std::string line(std::string_view type, const R& record, Layout layout = Layout::compact)
{
    // The object writes into out, so it has to be ended before take() hands over the text.
    Output out(layout);
    ObjectWriter object(out);
    object.field_tag_str("type", type);
    write_members(object, record);
    object.end();
    return out.take();
}

// Loads the stored full report for the round trip. A text that parses but is no report fails the
// calling test and yields an empty Report, so the caller still runs on; a text that does not parse
// already stops at value().
Report fixture_report()
{
    std::ifstream in(std::string(FIXTURES_DIR) + "/report/full.compact.json", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto report = report_from_value(parse_own_record(text.str()).value());
    EXPECT_TRUE(report) << report.error().text();
    return report.value_or(Report{});
}

engine::RunOutcome outcome_with_evals()
{
    engine::RunOutcome outcome;
    outcome.report.completion_reason = "done";
    outcome.completed = true;
    outcome.max_turns = 8;
    outcome.done_when = engine::DoneWhenCheck{"tests pass", true};
    // Each eval carries both a passed flag and a score, although its kind uses only one of them.
    // That gives build_finished something to drop: the 3.0 of the boolean eval and the false of
    // the numeric one must not turn up in a Finished.
    outcome.evals = {
        {.criterion = "builds", .reason = "yes", .kind = JudgeKind::boolean, .passed = true, .score = 3.0},
        {.criterion = "style", .reason = "ok", .kind = JudgeKind::numeric, .passed = false, .score = 2.5},
    };
    return outcome;
}

TEST(FinishedRecord, BuiltFromTheRunOutcome)
{
    const engine::RunOutcome outcome = outcome_with_evals();
    // The exit code and the elapsed time are handed in, not worked out from the outcome;
    // exit_code_of has its own test below.
    const Finished finished = watch::build_finished(outcome, 0, 1234);
    // A numeric eval keeps its score and drops its passed flag; a boolean one
    // the reverse.
    const Finished expected{
        .exit_code = 0,
        .elapsed_ms = 1234,
        .completed = true,
        .hit_max_turns = false,
        .max_turns = 8,
        .done_when = FinishedCheck{"tests pass", true},
        .evals = {{FinishedEval::Boolean{"builds", true, "yes"}}, {FinishedEval::Numeric{"style", 2.5, "ok"}}},
        .report = outcome.report,
    };
    EXPECT_EQ(finished, expected);

    // A default outcome has no check and no evals, and the record must leave them absent instead
    // of making up an empty check.
    const Finished bare = watch::build_finished(engine::RunOutcome{}, 1, 0);
    EXPECT_FALSE(bare.done_when);
    EXPECT_TRUE(bare.evals.empty());
}

// The code is 0 only for a completed run in which no boolean eval failed. A numeric eval does not
// count against the run, however low: the score 0.0 in the second row still gives 0.
TEST(FinishedRecord, ExitCodeOfARun)
{
    struct Row {
        const char* name;
        bool completed;
        std::vector<engine::EvalOutcome> evals;
        int expected;
    };
    // The positional values are criterion, reason, kind, passed and score. The numeric eval below
    // has no passed flag at all, so an absent flag must not be taken for a failed one.
    const engine::EvalOutcome passed{"a", "", JudgeKind::boolean, true, std::nullopt};
    const engine::EvalOutcome failed{"b", "", JudgeKind::boolean, false, std::nullopt};
    const engine::EvalOutcome low{"c", "", JudgeKind::numeric, std::nullopt, 0.0};
    const Row rows[] = {
        {"completed, no evals", true, {}, 0},
        {"completed, evals passed", true, {passed, low}, 0},
        {"completed, one boolean eval failed", true, {passed, failed}, 1},
        {"not completed", false, {passed}, 1},
    };
    for (const Row& row : rows) {
        // A fresh outcome for each row keeps the evals of one row from deciding the next.
        engine::RunOutcome outcome;
        outcome.completed = row.completed;
        outcome.evals = row.evals;
        EXPECT_EQ(watch::exit_code_of(outcome), row.expected) << row.name;
    }
}

TEST(FinishedRecord, WritesItsMembersInOrder)
{
    // The elapsed time is 2^64 - 1, the largest unsigned 64-bit value. Written through a signed
    // integer or a double it would lose its sign or its last digits, so the text below shows that
    // neither happens.
    Finished finished = watch::build_finished(outcome_with_evals(), 1, 18446744073709551615ull);
    // An empty report keeps the expected text short; it still writes its version, its transcript,
    // both controls as null and stopped_early.
    finished.report = Report{};
    EXPECT_EQ(line("result", finished),
              R"({"type":"result","exit_code":1,"elapsed_ms":18446744073709551615,"completed":true,)"
              R"("hit_max_turns":false,"max_turns":8,"done_when":{"criterion":"tests pass","satisfied":true},)"
              R"("evals":[{"kind":"boolean","criterion":"builds","passed":true,"reason":"yes"},)"
              R"({"kind":"numeric","criterion":"style","score":2.5,"reason":"ok"}],)"
              R"("report":{"schema_version":14,"transcript":{"messages":[]},"control":null,"supervisor_control":null,)"
              R"("stopped_early":false}})");

    // No check and no evals: neither member is written, not even as null or [].
    const Finished bare{.exit_code = -2147483647 - 1, .max_turns = 4294967295u};
    // These are the lowest signed and the highest unsigned 32-bit values. The lowest is spelled as
    // a subtraction because 2147483648 does not fit an int before the minus sign is applied.
    EXPECT_EQ(line("result", bare),
              R"({"type":"result","exit_code":-2147483648,"elapsed_ms":0,"completed":false,)"
              R"("hit_max_turns":false,"max_turns":4294967295,"report":{"schema_version":14,)"
              R"("transcript":{"messages":[]},"control":null,"supervisor_control":null,"stopped_early":false}})");

    // A score that is not a number is written as null; whole scores keep
    // their point.
    Finished scored;
    scored.evals = {{FinishedEval::Numeric{"n", std::nan(""), "r"}}, {FinishedEval::Numeric{"w", 7.0, "r"}}};
    const std::string text = line("result", scored);
    // Only the fragments that matter are searched for, so this part does not depend on the rest of
    // the line.
    EXPECT_NE(text.find(R"({"kind":"numeric","criterion":"n","score":null,"reason":"r"})"), std::string::npos);
    EXPECT_NE(text.find(R"("score":7.0,)"), std::string::npos);
}

TEST(FinishedRecord, ResultLinesReadBackEqual)
{
    // No score in this test may be NaN. It would be written as null, which the eval reader refuses
    // where it expects an f64, and NaN does not compare equal to itself either.
    Finished full = watch::build_finished(outcome_with_evals(), 1, 99);
    // The stored report replaces the nearly empty one so that nested report members make the round
    // trip too.
    full.report = fixture_report();
    full.hit_max_turns = true;
    const Finished records[] = {full, watch::build_finished(engine::RunOutcome{}, 0, 0)};
    for (const Finished& finished : records) {
        // The layout may change only the white space, so both texts must read back to the same
        // record.
        for (Layout layout : {Layout::compact, Layout::pretty}) {
            auto value = parse_own_record(line("result", finished, layout));
            ASSERT_TRUE(value) << value.error().text();
            // The line still holds its type member here, and the reader has to pass over it. The
            // parsed value is moved away and must not be used afterwards.
            auto back = finished_from_value(std::move(*value));
            ASSERT_TRUE(back) << back.error().text();
            EXPECT_EQ(*back, finished);
        }
    }
}

TEST(FinishedRecord, ReaderRefusals)
{
    // This is the smallest report the reader accepts: a version and a transcript with no messages.
    const std::string report = R"("report":{"schema_version":14,"transcript":{"messages":[]}})";
    // The five required scalar members stand here without braces, so result() can put the type
    // before them and more members after them. Whatever is passed to result() must therefore begin
    // with its own comma, or be empty.
    const std::string head = R"("exit_code":0,"elapsed_ms":5,"completed":true,"hit_max_turns":false,"max_turns":3)";
    const auto result = [&](const std::string& members) { return "{\"type\":\"result\"," + head + members + "}"; };
    // Values are checked as they are read and missing members only afterwards: a text with nothing
    // but an exit_code of 2147483648, one above the i32 maximum, reports the bad value and not the
    // absent members. In the array form the length in the error is the index of the first required
    // element that is absent, not the size of the input. With five elements done_when and evals,
    // at indexes 5 and 6, may be left out, but the report at index 7 may not, so both five and
    // seven elements give "invalid length 7".
    expect_outcomes<Finished>(
        {
            {"type passed over", result("," + report), "ok"},
            {"no report", result(""), "missing field `report`"},
            {"lacks exit_code and max_turns", R"({"elapsed_ms":5,"completed":true,"hit_max_turns":false,)" + report + "}",
             "missing field `exit_code`"},
            {"exit_code 2^31", R"({"exit_code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
            {"exit_code -2^31",
             R"({"exit_code":-2147483648,"elapsed_ms":5,"completed":true,"hit_max_turns":false,"max_turns":3,)" +
                 report + "}",
             "ok"},
            {"elapsed_ms -1", R"({"elapsed_ms":-1})", "invalid value: integer `-1`, expected u64"},
            {"done_when null", result(R"(,"done_when":null,)" + report), "ok"},
            {"done_when lacks satisfied", result(R"(,"done_when":{"criterion":"c"},)" + report),
             "missing field `satisfied`"},
            {"evals empty", result(R"(,"evals":[],)" + report), "ok"},
            {"evals null", result(R"(,"evals":null,)" + report), "invalid type: null, expected a sequence"},
            {"second eval lacks kind",
             result(R"(,"evals":[{"kind":"boolean","criterion":"c","passed":true,"reason":"r"},{"criterion":"c"}],)" +
                    report),
             "missing field `kind`"},
            // A failure deep inside carries no path.
            {"process pid -1 in the report",
             result(R"(,"report":{"schema_version":14,"transcript":{"messages":[]},)"
                    R"("processes":[{"role":"agent","op":"o","program":"p","pid":-1}]})"),
             "invalid value: integer `-1`, expected u32"},
            {"a string", R"("result")", "invalid type: string \"result\", expected struct Finished"},
            {"array of seven", R"([0,5,true,false,3,null,[]])", "invalid length 7, expected struct Finished with 8 elements"},
            {"array of five", R"([0,5,true,false,3])", "invalid length 7, expected struct Finished with 8 elements"},
            {"array of eight", R"([0,5,true,false,3,null,[],[14,[[]]]])", "ok"},
        },
        read_finished);

    // The text gives `exit_code` twice: the parsed line holds the later one.
    auto twice = read_text(result("," + report).replace(1, 0, R"("exit_code":7,)"), read_finished);
    // The 7 was inserted right after the opening brace, ahead of the 0 that head supplies, so 0 is
    // the later value.
    ASSERT_TRUE(twice) << twice.error();
    EXPECT_EQ(twice->exit_code, 0);

    // Elements are checked in order before surplus ones are counted: the second row is both too
    // long and wrong at its second element, and the wrong type is what gets reported.
    expect_outcomes<FinishedCheck>(
        {
            {"three elements", R"(["c",true,1])", "invalid length 3, expected fewer elements in array"},
            {"three elements, second bad", R"(["c",1,1])", "invalid type: integer `1`, expected a boolean"},
        },
        read_finished_check);
}

TEST(FinishedEvalReader, TaggedByKind)
{
    // The kind picks the alternative, and members that belong to the other kind are ignored. The
    // kind may stand anywhere in an object but must be the first element of an array. Lengths in
    // the array errors leave the kind out: ["numeric","c"] has length 1, and the boolean array
    // with a trailing 0 has length 4 where 3 are expected. When several members are absent, the
    // criterion is reported before passed.
    expect_outcomes<FinishedEval>(
        {
            {"boolean", R"({"kind":"boolean","criterion":"c","passed":true,"reason":"r"})", "ok"},
            {"kind last", R"({"reason":"r","passed":true,"criterion":"c","kind":"boolean"})", "ok"},
            {"numeric with passed", R"({"kind":"numeric","criterion":"c","score":3,"passed":true,"reason":"r"})", "ok"},
            {"boolean with score", R"({"kind":"boolean","criterion":"c","passed":false,"score":1,"reason":"r"})", "ok"},
            {"score null", R"({"kind":"numeric","criterion":"c","score":null,"reason":"r"})",
             "invalid type: null, expected f64"},
            {"no kind", R"({"criterion":"c"})", "missing field `kind`"},
            {"kind Boolean", R"({"kind":"Boolean"})", "unknown variant `Boolean`, expected `boolean` or `numeric`"},
            {"kind 1", R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
            {"boolean without passed", R"({"kind":"boolean","criterion":"c","reason":"r"})", "missing field `passed`"},
            {"boolean without passed and criterion", R"({"kind":"boolean","reason":"r"})",
             "missing field `criterion`"},
            {"array form", R"(["boolean","c",true,"r"])", "ok"},
            {"numeric alone", R"(["numeric"])",
             "invalid length 0, expected struct variant FinishedEval::Numeric with 3 elements"},
            {"numeric and a criterion", R"(["numeric","c"])",
             "invalid length 1, expected struct variant FinishedEval::Numeric with 3 elements"},
            {"one element too many", R"(["boolean","c",true,"r",0])", "invalid length 4, expected 3 elements in sequence"},
            {"empty array", "[]", "missing field `kind`"},
            {"a string", R"("boolean")", "invalid type: string \"boolean\", expected internally tagged enum FinishedEval"},
            {"a number", "1", "invalid type: integer `1`, expected internally tagged enum FinishedEval"},
            {"a boolean", "true", "invalid type: boolean `true`, expected internally tagged enum FinishedEval"},
            {"null", "null", "invalid type: null, expected internally tagged enum FinishedEval"},
        },
        read_finished_eval);

    // The table above shows only that a text is accepted; here the contents are compared. The
    // integer 7 must arrive as the floating-point score 7.0.
    auto numeric = read_text(R"({"kind":"numeric","criterion":"c","score":7,"reason":"r"})", read_finished_eval);
    ASSERT_TRUE(numeric);
    EXPECT_EQ(*numeric, (FinishedEval{FinishedEval::Numeric{"c", 7.0, "r"}}));
    auto reordered = read_text(R"({"reason":"r","passed":true,"criterion":"c","kind":"boolean"})", read_finished_eval);
    EXPECT_EQ(reordered, (FinishedEval{FinishedEval::Boolean{"c", true, "r"}}));
}

// Fills the optional parts of a failure, down to a judge's event, so that the round trip would
// show a member lost at any of these levels.
FailureReport full_failure()
{
    FailureReport failure;
    failure.error = {.message = "provider error (engine): boom", .kind = provider::ProviderErrorKind::rate_limit};
    failure.telemetry = Telemetry{.wall_ms = 10, .orchestration_ms = 2};
    // The telemetry has to be set before this line, which reaches into the optional.
    failure.telemetry->sessions = {{.session_id = "s", .role = TelemetryRole::judge, .turn_index = 3, .started_at = "t"}};
    failure.processes = {{.role = TelemetryRole::judge, .op = "judge", .program = "p", .pid = 7, .group = "g"}};
    JudgeDecision decision{.judge = "j", .kind = "command", .decision = Decision::error, .reason = "r"};
    // The event's input is free-form JSON, with nesting, a null and keys out of alphabetical
    // order, and must come back equal.
    decision.events = {{.kind = "tool_call", .name = "Read", .input = platform::json::Value::parse(R"({"b":[1,{"c":null}],"a":false})")}};
    failure.judge_decisions = {{.turn = 2, .decisions = {decision}}};
    return failure;
}

TEST(FailureRecord, FailureLinesReadBackEqual)
{
    // The second record has nothing but an empty message: the empty text has to survive and the
    // absent parts have to stay absent.
    const FailureReport records[] = {full_failure(), FailureReport{.error = {.message = ""}}};
    for (const FailureReport& failure : records) {
        for (Layout layout : {Layout::compact, Layout::pretty}) {
            auto value = parse_own_record(line("failure", failure, layout));
            ASSERT_TRUE(value) << value.error().text();
            auto back = failure_report_from_value(std::move(*value));
            ASSERT_TRUE(back) << back.error().text();
            EXPECT_EQ(*back, failure);
        }
    }
}

TEST(FailureRecord, ReaderRefusals)
{
    // Version 15 is read just like 14, so the number itself is not a reason to refuse a line. In
    // the array form only the version and the error are required: [14] lacks the element at index
    // 1 and gives "invalid length 1", while [14,["m"]] leaves out the other three and is accepted.
    expect_outcomes<FailureReport>(
        {
            {"schema version 15", R"({"type":"failure","schema_version":15,"error":{"message":"m"}})", "ok"},
            {"lacks version and error", R"({"type":"failure"})", "missing field `schema_version`"},
            {"telemetry null", R"({"schema_version":14,"error":{"message":"m"},"telemetry":null})", "ok"},
            {"kind null", R"({"schema_version":14,"error":{"message":"m","kind":null}})", "ok"},
            {"kind a number", R"({"schema_version":14,"error":{"message":"m","kind":5}})",
             "invalid type: integer `5`, expected string or map"},
            {"error a string", R"({"schema_version":14,"error":"m"})",
             "invalid type: string \"m\", expected struct FailureDetail"},
            {"array of two", R"([14,["m"]])", "ok"},
            {"array of one", R"([14])", "invalid length 1, expected struct FailureReport with 5 elements"},
        },
        read_failure_report);
    // The "ok" in the table does not tell what a null kind becomes; it must read as no kind at
    // all.
    auto no_kind = read_text(R"({"message":"m","kind":null})", read_failure_detail);
    ASSERT_TRUE(no_kind);
    EXPECT_FALSE(no_kind->kind);
}

}  // namespace
