/*
 * Checks the JSON of finished and failed reports: which members appear, in what order, and how
 * scores and enumeration values are spelled. The smallest reports are compared with literal text,
 * and one report with most members filled is compared with fixture files in both layouts. Tables
 * of small variations cover presence rules one at a time, comparing the compact text exactly and
 * the indented text after parsing. Scores are built through JudgeValue::number, which rejects
 * non-finite input before the writer can meet it.
 */
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "report/report_writer.hpp"
#include "report/usage_writer.hpp"

using namespace quorvel::report;
using quorvel::provider::ProviderErrorKind;

namespace {

// Calling value() throws when number() refuses its input, so this helper is for finite scores; the
// refusal itself is tested through number() directly.
JudgeValue score(double value)
{
    return JudgeValue::number(value).value();
}

std::string compact(const auto& record)
{
    return to_json(record, Layout::compact);
}

std::string pretty(const auto& record)
{
    return to_json(record, Layout::pretty);
}

// Reads in binary mode so that the comparison is byte for byte, including any final newline. A
// file that cannot be opened yields an empty string, which then shows up as a mismatch with the
// written report.
std::string fixture(const char* name)
{
    std::ifstream in(std::string(FIXTURES_DIR) + "/report/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The report of the `full` fixtures: every member present, most nested
// records with both their omitted and their written members.
Report full_report()
{
    Report report;
    // The contents hold a tab, which JSON must escape, a slash, which it may escape, and a
    // two-byte UTF-8 character, so the fixtures pin down how each is written. The first message
    // has no events and the second has one, whose input mixes a string, an array, a fraction and
    // an empty object.
    report.transcript.messages = {
        {.role = Role::user, .content = "Fix the bug\tnow"},
        {.role = Role::assistant,
         .content = "Done /\xC3\xA9",
         .events = {{.kind = "tool",
                     .name = "Edit",
                     .input = nlohmann::ordered_json::parse(
                         R"({"path":"a.txt","lines":[1,2],"ratio":0.5,"empty":{}})"),
                     .output = "ok",
                     .index = 0,
                     .tool_call_id = "t1"}}},
    };
    // The two entries differ in kind and in usage: the boolean verdict has none, while the numeric
    // one carries a partly filled Usage.
    report.verdicts = {
        {.criterion = "tests pass", .kind = JudgeKind::boolean, .verdict = {.value = JudgeValue::boolean(true), .reason = "green"}},
        {.criterion = "quality",
         .kind = JudgeKind::numeric,
         .verdict = {.value = score(7.0), .reason = "fine", .usage = Usage{.input_tokens = 10, .cost_usd = 0.25}}},
    };
    report.assessment = "Good work.";
    report.completion_reason = "all done";
    JudgeDecision decision{.judge = "a", .kind = "command", .decision = Decision::continue_, .reason = "more"};
    // The labels are added out of alphabetical order and with one capital, so the order in which
    // they are written is visible in the fixtures.
    decision.labels["b"] = "2";
    decision.labels["a"] = "1";
    decision.labels["C"] = "3";
    decision.run_id = "r1";
    // A posture with no config files, to contrast with the attribution's posture below, which
    // lists one.
    decision.posture = JudgePosture{.mode = "read-only", .source = "default", .config_files = {}};
    decision.events = {{.kind = "tool", .index = 3}};
    // The second turn has no decisions at all, which tests an empty list inside an entry that is
    // itself present.
    report.judge_decisions = {{.turn = 1, .decisions = {decision}}, {.turn = 2, .decisions = {}}};
    report.usage = Usage{.input_tokens = 1200, .output_tokens = 300};
    Telemetry telemetry{.wall_ms = 5000, .orchestration_ms = 2000};
    telemetry.agent = {.model_ms = 3000, .session_ids = {"s1"}};
    telemetry.sessions = {{.session_id = "s1",
                           .role = TelemetryRole::agent,
                           .turn_index = 1,
                           .started_at = "2026-01-01T00:00:00.000Z"}};
    // This attribution fills what the telemetry tests leave out: the harness that ran, one that
    // was passed over and a posture. Its candidate's usage is present but empty, which is a
    // different state from no usage.
    telemetry.attribution = {{
        .role = TelemetryRole::agent,
        .turn_index = 1,
        .ran = "claude",
        .fell_through = {{.harness = "codex", .reason = "not-installed"}},
        .candidates = {{.harness = "claude",
                        .harness_id = "claude",
                        .status = "ok",
                        .available = true,
                        .ran = true,
                        .exit_code = -1,
                        .usage = Usage{}}},
        .posture = JudgePosture{.mode = "plan", .source = "/w/tavrin.toml", .config_files = {"/w/tavrin.toml"}},
    }};
    report.telemetry = telemetry;
    // The first process leaves out group and judge, the second sets both. Its pid is 2^32 - 1,
    // which would come out as -1 if it were written as a signed 32-bit number.
    report.processes = {
        {.role = TelemetryRole::agent, .op = "respond", .program = "tavrin", .pid = 42},
        {.role = TelemetryRole::judge,
         .op = "judge",
         .program = "tavrin",
         .pid = 4294967295u,
         .group = "g",
         .judge = "b"},
    };
    // The agent's control has an address while the supervisor's has only a reason for its absence,
    // so a single report covers both outcomes.
    report.control = ControlAddress{.session = "s", .session_dir = "/tmp/s", .cwd = "/w"};
    report.supervisor_control_unavailable = "no socket";
    report.stopped_early = true;
    return report;
}

}  // namespace

// A default report still writes its schema version, an empty transcript, both controls as null and
// stopped_early. Here null says that there is no control, whereas the other optional members are
// simply missing.
TEST(ReportWriter, MinimalReportInBothLayouts)
{
    const Report report;
    EXPECT_EQ(pretty(report),
              "{\n"
              "  \"schema_version\": 14,\n"
              "  \"transcript\": {\n"
              "    \"messages\": []\n"
              "  },\n"
              "  \"control\": null,\n"
              "  \"supervisor_control\": null,\n"
              "  \"stopped_early\": false\n"
              "}");
    EXPECT_EQ(compact(report),
              R"({"schema_version":14,"transcript":{"messages":[]},"control":null,)"
              R"("supervisor_control":null,"stopped_early":false})");
}

TEST(ReportWriter, FullReportInBothLayouts)
{
    const Report report = full_report();
    // Comparing whole files fixes member order and spacing as well as values, so a deliberate
    // change to the format needs both fixtures updated together.
    EXPECT_EQ(pretty(report), fixture("full.pretty.json"));
    EXPECT_EQ(compact(report), fixture("full.compact.json"));
}

TEST(ReportWriter, PresenceOfReportMembers)
{
    struct Row {
        const char* name;
        Report report;
        std::string expected;
    };
    // Starts from a default report and applies one change, so a row shows nothing but the member
    // it is about. The parameter is generic because each lambda in the table has its own type.
    const auto with = [](auto change) {
        Report report;
        change(report);
        return report;
    };
    // Presence depends on whether a member is set, not on whether it holds anything: an empty
    // settled_reason is written as "" and an empty usage as {}. An empty events list, by contrast,
    // is omitted from its message. Each unavailable reason comes directly after the null control
    // it explains.
    const Row rows[] = {
        {"agent control only",
         with([](Report& r) { r.control = ControlAddress{.session = "s", .session_dir = "d", .cwd = "c"}; }),
         R"({"schema_version":14,"transcript":{"messages":[]},"control":{"session":"s","session_dir":"d","cwd":"c"},)"
         R"("supervisor_control":null,"stopped_early":false})"},
        {"unavailable reasons follow their null control",
         with([](Report& r) {
             r.control_unavailable = "a";
             r.supervisor_control_unavailable = "b";
         }),
         R"({"schema_version":14,"transcript":{"messages":[]},"control":null,"control_unavailable":"a",)"
         R"("supervisor_control":null,"supervisor_control_unavailable":"b","stopped_early":false})"},
        {"settled reason and empty usage",
         with([](Report& r) {
             r.settled_reason = "";
             r.usage = Usage{};
         }),
         R"({"schema_version":14,"transcript":{"messages":[]},"settled_reason":"","usage":{},"control":null,)"
         R"("supervisor_control":null,"stopped_early":false})"},
        {"message with empty content and no events",
         with([](Report& r) { r.transcript.messages = {{.role = Role::system, .content = ""}}; }),
         R"({"schema_version":14,"transcript":{"messages":[{"role":"system","content":""}]},"control":null,)"
         R"("supervisor_control":null,"stopped_early":false})"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(compact(row.report), row.expected) << row.name;
        // The member order of the indented text is checked too, because ordered_json compares
        // objects in the order they were parsed.
        EXPECT_EQ(nlohmann::ordered_json::parse(pretty(row.report)),
                  nlohmann::ordered_json::parse(row.expected))
            << row.name;
    }
}

// A numeric verdict must stay recognisable as a floating-point number, and a boolean must come out
// as a bare true or false. Negative zero keeps its sign, and 1e16 switches to exponent form with
// an explicit plus.
TEST(ReportWriter, VerdictValues)
{
    struct Row {
        const char* name;
        JudgeValue value;
        std::string expected;
    };
    const Row rows[] = {
        {"whole score", score(7.0), "7.0"},
        {"fractional score", score(7.25), "7.25"},
        {"negative zero", score(-0.0), "-0.0"},
        {"large score", score(1e16), "1e+16"},
        {"true", JudgeValue::boolean(true), "true"},
        {"false", JudgeValue::boolean(false), "false"},
    };
    for (const auto& row : rows) {
        Report report;
        report.verdicts = {{.criterion = "c",
                            .kind = row.value.is_boolean() ? JudgeKind::boolean : JudgeKind::numeric,
                            .verdict = {.value = row.value, .reason = "r"}}};
        const std::string one_line = compact(report);
        // The pattern runs on through the reason and both closing braces. That bounds the number
        // on both sides and also shows that no usage member follows when none was set.
        EXPECT_NE(one_line.find(R"("verdict":{"value":)" + row.expected + R"(,"reason":"r"}})"), std::string::npos)
            << row.name << ": " << one_line;
        const std::string indented = pretty(report);
        // The indented text is searched directly instead of parsed, since a parsed 7 and 7.0
        // compare equal and the missing fraction would go unnoticed. The comma and newline stop a
        // longer number from matching: 7.25 cannot pass for 7.2.
        EXPECT_NE(indented.find("\"value\": " + row.expected + ",\n"), std::string::npos)
            << row.name << ": " << indented;
    }
}

TEST(ReportWriter, NonFiniteScoreHasNoValue)
{
    // A report holding such a score could not be read back as a verdict, so
    // the score never becomes a value in the first place.
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(JudgeValue::number(bad).has_value()) << bad;
    }
    // The largest finite double is still accepted, so the limit lies at infinity and not at some
    // smaller magnitude.
    EXPECT_TRUE(JudgeValue::number(std::numeric_limits<double>::max()).has_value());
}

// A failure report writes its schema version and error, then adds telemetry, processes and
// decisions when there are any. The error's kind is optional inside it, so a bare message gives an
// error object with one member.
TEST(FailureReportWriter, Layouts)
{
    struct Row {
        const char* name;
        FailureReport report;
        std::string compact;
    };
    // The third row also holds values that could be mistaken for absent ones: a pid of 0 and an
    // empty reason are both written. In the last row, telemetry that is set but empty still writes
    // its fixed members.
    const Row rows[] = {
        {"message only", {.error = {.message = "boom"}},
         R"({"schema_version":14,"error":{"message":"boom"}})"},
        {"provider kind", {.error = {.message = "x", .kind = ProviderErrorKind::model_not_found}},
         R"({"schema_version":14,"error":{"message":"x","kind":"model_not_found"}})"},
        {"processes and decisions",
         {.error = {.message = "late", .kind = ProviderErrorKind::other},
          .processes = {{.role = TelemetryRole::judge, .op = "user", .program = "p", .pid = 0}},
          .judge_decisions = {{.turn = 3,
                               .decisions = {{.judge = "j",
                                              .kind = "glisk",
                                              .decision = Decision::no_instruction,
                                              .reason = ""}}}}},
         R"({"schema_version":14,"error":{"message":"late","kind":"other"},)"
         R"("processes":[{"role":"judge","op":"user","program":"p","pid":0}],)"
         R"("judge_decisions":[{"turn":3,"decisions":[{"judge":"j","kind":"glisk","decision":"no_instruction","reason":""}]}]})"},
        {"empty telemetry",
         {.error = {.message = "t"}, .telemetry = Telemetry{}},
         R"({"schema_version":14,"error":{"message":"t"},"telemetry":{"wall_ms":0,"agent":{},"judge":{},)"
         R"("orchestration_ms":0,"sessions":[]}})"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(compact(row.report), row.compact) << row.name;
        EXPECT_EQ(nlohmann::ordered_json::parse(pretty(row.report)),
                  nlohmann::ordered_json::parse(row.compact))
            << row.name;
    }
    // The rows above ignore whitespace in the indented layout, so this one compares it exactly,
    // with the error nested one level deeper.
    EXPECT_EQ(pretty(FailureReport{.error = {.message = "boom", .kind = ProviderErrorKind::rate_limit}}),
              "{\n"
              "  \"schema_version\": 14,\n"
              "  \"error\": {\n"
              "    \"message\": \"boom\",\n"
              "    \"kind\": \"rate_limit\"\n"
              "  }\n"
              "}");
}

// These words are part of the format, so renaming an enumerator must not change them. The trailing
// underscore of continue_ is there because continue is a keyword, and it must not reach the
// output.
TEST(ReportWriter, EnumerationWords)
{
    struct Row {
        const char* name;
        std::string_view written;
        std::string_view expected;
    };
    const Row rows[] = {
        {"user", word(Role::user), "user"},
        {"assistant", word(Role::assistant), "assistant"},
        {"system", word(Role::system), "system"},
        {"numeric", word(JudgeKind::numeric), "numeric"},
        {"done", word(Decision::done), "done"},
        {"continue", word(Decision::continue_), "continue"},
        {"unparseable", word(Decision::unparseable), "unparseable"},
        {"error", word(Decision::error), "error"},
        {"judge", word(TelemetryRole::judge), "judge"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.written, row.expected) << row.name;
    }
}
