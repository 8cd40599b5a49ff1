/*
 * Checks the reading of a whole run report: its refusals, its object and array forms, and one
 * fixture with the nested sections filled in. The small tests build their input from a minimal
 * valid report, made by required_with as an object and by array_of as an array, and then change
 * one thing. The fixture test reads the same file twice, once into a RunReport and once as a plain
 * JSON value, because the supplemental members of a result are taken from the JSON value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirror_support.hpp"
#include "tavrin/report/execution_telemetry.hpp"
#include "tavrin/report/run_report.hpp"
#include "tavrin/report/usage.hpp"

namespace {

using namespace quorvel::tavrin::report;
using mirror_test::expect_outcomes;
using mirror_test::fixture;
using mirror_test::read_text;

// Holds the nine required members; `extra` goes in before the closing brace and must bring its own
// leading comma. It may also name a required member again. With `,"fork":null` the text has `fork`
// twice, and the second one is still checked, so its null is refused.
std::string required_with(const std::string& extra = "")
{
    return R"({"schema_version":"0.11","tavrin_version":"0.9.2","prompt":"p","fork":false,)"
           R"("permission_mode":"default","bypass_permissions":false,"dry_run":false,"config_files":[],"results":[])" +
           extra + "}";
}

// A 21-element array: the required members at their places, `fill` in every
// optional place.
std::string array_of(std::size_t count, const std::string& fill = "null")
{
    // Starts from the full 21 places whatever `count` is, so that the fixed positions below can be
    // assigned without going out of bounds.
    std::vector<std::string> elements(21, fill);
    elements[0] = R"("0.11")";
    elements[1] = R"("0.9.2")";
    elements[2] = R"("p")";
    elements[6] = "false";
    elements[8] = R"("default")";
    elements[9] = "false";
    elements[10] = "false";
    elements[18] = "[]";
    elements[20] = "[]";
    // Cutting or padding comes last: 20 drops the required list at position 20, and 22 appends one
    // more `fill` at the end.
    elements.resize(count, fill);
    std::string text = "[";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        text += (i == 0 ? "" : ",") + elements[i];
    }
    return text + "]";
}

// The smallest result the rows need to be valid. It stands before a result without `bin`, so that
// the refusal is known to come from the second element of the list.
const std::string one_result =
    R"({"harness":"c","harness_id":"c","bin":"b","available":true,"status":"ok","command":[],"output_format":"text","usage":{},"stdout":"","stderr":""})";

// When several required members are missing, the first in declaration order is named: without
// `schema_version` and `results` it is `schema_version`. Retries must fit 32 bits, so 4294967295
// passes and 4294967296 does not, and `3.0` is refused for being written as a float. A name in
// another case counts as an undeclared member, which leaves the required one missing.
TEST(MirrorRunReport, RefusalsName)
{
    const std::string short_text = "struct RunReport with 21 elements";
    expect_outcomes<RunReport>(
        {
            {"required only", required_with(), "ok"},
            {"empty object", "{}", "missing field `schema_version`"},
            {"without schema_version and results",
             R"({"tavrin_version":"v","prompt":"p","fork":false,"permission_mode":"plan","bypass_permissions":false,"dry_run":false,"config_files":[]})",
             "missing field `schema_version`"},
            {"without results only",
             R"({"schema_version":"0.11","tavrin_version":"v","prompt":"p","fork":false,"permission_mode":"plan","bypass_permissions":false,"dry_run":false,"config_files":[]})",
             "missing field `results`"},
            {"null fork", required_with(R"(,"fork":null)"), "invalid type: null, expected a boolean"},
            {"null results", required_with(R"(,"results":null)"), "invalid type: null, expected a sequence"},
            {"whole float retries", required_with(R"(,"schema_max_retries":3.0)"),
             "invalid type: floating point `3.0`, expected u32"},
            {"largest retries", required_with(R"(,"schema_max_retries":4294967295)"), "ok"},
            {"retries beyond 32 bits", required_with(R"(,"schema_max_retries":4294967296)"),
             "invalid value: integer `4294967296`, expected u32"},
            {"negative retries", required_with(R"(,"schema_max_retries":-1)"),
             "invalid value: integer `-1`, expected u32"},
            {"snake permission", required_with(R"(,"permission_mode":"read_only")"),
             "unknown variant `read_only`, expected one of `read-only`, `plan`, `default`, `edit`, `auto`, `bypass`"},
            {"numeric permission", required_with(R"(,"permission_mode":3)"),
             "invalid type: integer `3`, expected string or map"},
            {"string session", required_with(R"(,"session":"s")"),
             "invalid type: string \"s\", expected struct SessionReport"},
            {"string batch", required_with(R"(,"batch":"b")"), "invalid type: string \"b\", expected struct BatchReport"},
            // A refusal deep inside reads as it would at the top, with no path.
            {"result without bin", required_with(R"(,"results":[)" + one_result +
                                                 R"(,{"harness":"c","harness_id":"c","available":true,"status":"ok","command":[],"output_format":"text","usage":{},"stdout":"","stderr":""}])"),
             "missing field `bin`"},
            {"fallback entry refusal", required_with(R"(,"fallback":{"fell_through":[{"harness":"a"}]})"),
             "missing field `reason`"},
            {"case-different name is another member", R"({"Schema_Version":"0.11"})", "missing field `schema_version`"},
            // Values are not cross-checked.
            {"disagreeing bypass", required_with(R"(,"bypass_permissions":true,"fork":true,"schema_max_retries":4)"),
             "ok"},
            {"empty array", "[]", "invalid length 0, expected " + short_text},
            {"20 elements", array_of(20), "invalid length 20, expected " + short_text},
            {"22 elements", array_of(22), "invalid length 22, expected fewer elements in array"},
            {"string", R"("report")", "invalid type: string \"report\", expected struct RunReport"},
        },
        read_run_report);
}

TEST(MirrorRunReport, ArrayWithNullsEqualsTheRequiredMembers)
{
    auto array = read_text(array_of(21), read_run_report);
    auto object = read_text(required_with(), read_run_report);
    ASSERT_TRUE(array) << array.error();
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(*array, *object);
    // Only three strings are set here. The comparison therefore also pins the initial values of
    // RunReport: permission mode `default`, the three flags false, and empty lists for the config
    // files and results.
    const RunReport expected{.schema_version = "0.11", .tavrin_version = "0.9.2", .prompt = "p"};
    EXPECT_EQ(*object, expected);
}

TEST(MirrorRunReport, JsonValuesAreKeptAsGiven)
{
    // For members that hold free JSON, null means absent, while the `false` given further down is
    // kept as a value.
    auto nulls = read_text(required_with(R"(,"schema":null,"mock_rules":null)"), read_run_report);
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_FALSE(nulls->schema);
    EXPECT_FALSE(nulls->mock_rules);

    auto given = read_text(required_with(R"(,"schema":false,"mock_rules":{"z":1,"a":[2]})"), read_run_report);
    ASSERT_TRUE(given) << given.error();
    EXPECT_EQ(given->schema, platform::json::Value(false));
    ASSERT_TRUE(given->mock_rules);
    // The dump shows `z` before `a`, so members keep the order they were written in and are not
    // sorted.
    EXPECT_EQ(given->mock_rules->dump(), R"({"z":1,"a":[2]})");
}

// Follows one run in which `claude` fell through on a rate limit and `codex` took over. The nested
// reports are compared as whole values built by position, so a change in the order of their fields
// has to be made here too.
TEST(MirrorRunReport, FullReportWithEverySection)
{
    auto report = read_text(fixture("full_report.json"), read_run_report);
    ASSERT_TRUE(report) << report.error();

    EXPECT_EQ(report->schema_version, "0.11");
    EXPECT_EQ(report->models, (std::vector<std::string>{"sonnet", "gpt-5"}));
    EXPECT_EQ(report->resume, "sess-41");
    EXPECT_TRUE(report->fork);
    EXPECT_EQ(report->session,
              (SessionReport{"review", SessionPhase::continue_, "sess-41", "/state/tavrin/sessions/review.json"}));
    EXPECT_EQ(report->permission_mode, PermissionMode::edit);
    EXPECT_EQ(report->schema_max_retries, 2u);
    EXPECT_EQ(report->batch, (BatchReport{BatchStrategy::min_tokens, 3, true}));
    EXPECT_EQ(report->fallback,
              (FallbackReport{"codex", {FallThrough{"claude", FallThroughReason::rate_limit, "429 Too Many Requests"}},
                              false}));
    EXPECT_EQ(report->spy_file, "/tmp/spy.jsonl");
    EXPECT_EQ(report->history_file, "/state/tavrin/history/2026-07-29/run.jsonl");
    EXPECT_EQ(report->config_files.size(), 2u);

    ASSERT_TRUE(report->control);
    EXPECT_EQ(report->control->socket, "/state/tavrin/sessions/control/review.sock");
    EXPECT_EQ(report->control->mechanism, ControlShape::codex_app_server);
    // The size is asserted before the elements are used, since indexing a shorter list would be
    // undefined.
    ASSERT_EQ(report->control->interrupts.size(), 2u);
    EXPECT_TRUE(report->control->interrupts[0].redirected());
    EXPECT_EQ(report->control->interrupts[0].at, "2026-07-29T12:00:05Z");
    // The refusal is wrapped in the full variant type, so the check covers which alternative is
    // held as well as the reason inside it.
    EXPECT_EQ(report->control->interrupts[1].outcome,
              (std::variant<ControlServed, ControlRefused>(ControlRefused{ControlRefusal::no_active_turn})));

    ASSERT_EQ(report->results.size(), 2u);
    const RunResult& failed = report->results[0];
    EXPECT_EQ(failed.status, Status::nonzero);
    EXPECT_EQ(failed.failure_kind, FailureKind::rate_limit);
    // Comparing against ExecutionTelemetry pins the kind of telemetry together with its contents;
    // this failed result carries only a start time.
    EXPECT_EQ(failed.telemetry, ExecutionTelemetry(PartialInvocationTelemetry{"2026-07-29T11:59:58Z"}));
    EXPECT_EQ(failed.stderr_text, "429 Too Many Requests\n");
    EXPECT_EQ(failed.exit_code, 1);

    const RunResult& ran = report->results[1];
    EXPECT_EQ(ran.harness_id, "codex:fast");
    EXPECT_EQ(ran.output_format, OutputFormat::json);
    // The 41250 milliseconds agree with the two timestamps below, which lie 41.25 seconds apart.
    // Model and tool time give only 30000 + 9000 = 39000, so the parts need not add up to the
    // duration.
    EXPECT_EQ(ran.duration_ms, static_cast<Millis>(41250));
    EXPECT_EQ(ran.telemetry, ExecutionTelemetry(ProviderMeasuredTelemetry{.model_ms = 30000,
                                                                           .tool_ms = 9000,
                                                                           .time_to_first_token_ms = 850,
                                                                           .started_at = "2026-07-29T12:00:00.000Z",
                                                                           .finished_at = "2026-07-29T12:00:41.250Z"}));
    EXPECT_EQ(ran.usage, (Usage{1200, 340, 800, 0, 0.0123}));
    ASSERT_TRUE(ran.events);
    ASSERT_EQ(ran.events->size(), 2u);
    EXPECT_EQ((*ran.events)[0].status, ToolCallStatus::completed);
    EXPECT_EQ((*ran.events)[0].duration_ms, static_cast<Millis>(9000));
    EXPECT_EQ((*ran.events)[1].output, "Fixed.");
    EXPECT_EQ(ran.structured->dump(), R"({"verdict":"fixed","files":["src/parser.rs"]})");
    EXPECT_EQ(ran.schema_attempts, 1u);
    EXPECT_EQ(ran.work, RunWork::done);
    EXPECT_EQ(ran.stdout_text, "{\"type\":\"done\"}\n");

    // The chosen result's object read again gives its supplemental members.
    auto whole = platform::json::parse(fixture("full_report.json"));
    ASSERT_TRUE(whole);
    // The second result is moved out of the parsed value, which must not be used for it
    // afterwards. `report` was read from its own copy of the text and is not affected.
    auto supplemental = supplemental_from_value(std::move((*whole)["results"][1]));
    ASSERT_TRUE(supplemental) << supplemental.error().message();
    EXPECT_EQ(*supplemental, (Supplemental{.model_ms = 30000, .history_id = "h-7"}));
}

}  // namespace
