/*
 * Checks the reading of a single run result, as an object and as a 31-element array. The helpers
 * build the smallest valid input in either form, and the tests vary one member or the length and
 * compare the exact refusal or the whole struct. Together they fix the line between a null, which
 * an optional place accepts, and an element that is not there at all, which with few exceptions is
 * refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirror_support.hpp"
#include "tavrin/report/run_result.hpp"
#include "tavrin/report/usage.hpp"

namespace {

using namespace quorvel::tavrin::report;
using mirror_test::expect_outcomes;
using mirror_test::read_text;

// The ten required members, each given once; `extra` is spliced in before
// the closing brace.
std::string required_with(const std::string& extra = "")
{
    // `extra` needs a leading comma. Naming a required member again in it replaces the value given
    // here, which is how the rows test a null or mistyped required member.
    return R"({"harness":"claude","harness_id":"claude","bin":"/usr/bin/claude","available":true,"status":"ok",)"
           R"("command":["claude","-p"],"output_format":"text","usage":{},"stdout":"","stderr":"")" +
           extra + "}";
}

// An array form of `count` elements: the required members at their places,
// null elsewhere.
std::string array_of(std::size_t count)
{
    std::vector<std::string> elements(31, "null");
    elements[0] = R"("claude")";
    elements[2] = R"("claude")";
    elements[3] = R"("/usr/bin/claude")";
    elements[4] = "true";
    elements[5] = R"("ok")";
    elements[12] = "[]";
    elements[13] = R"("text")";
    // Usage may itself be written as an array, here with five nulls. It must read the same as the
    // empty object used in the other form.
    elements[16] = "[null,null,null,null,null]";
    elements[28] = R"("")";
    elements[29] = R"("")";
    // Shortens the list from the end or pads it with nulls, after the required places have been
    // filled.
    elements.resize(count, "null");
    std::string text = "[";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        text += (i == 0 ? "" : ",") + elements[i];
    }
    return text + "]";
}

// The exit code is a signed 32-bit number: -2147483648 is accepted and 2147483648 refused.
// Telemetry is read by its `source` first, so a missing or unknown source is reported before the
// members of that shape are looked at. Among the lengths, 11 elements end before position 11; that
// absence is tolerated, position 12 is then found missing, and the message says 12. In the same
// way 26 gives 27. With 30 elements nothing is skipped, and the message gives the real length.
TEST(MirrorRunResult, RefusalsName)
{
    const std::string short_text = "struct RunResult with 31 elements";
    expect_outcomes<RunResult>(
        {
            {"required only", required_with(), "ok"},
            {"without harness and stderr",
             R"({"harness_id":"c","bin":"b","available":true,"status":"ok","command":[],"output_format":"text","usage":{},"stdout":""})",
             "missing field `harness`"},
            {"without usage and stdout",
             R"({"harness":"c","harness_id":"c","bin":"b","available":true,"status":"ok","command":[],"output_format":"text","stderr":""})",
             "missing field `usage`"},
            {"capital Harness is another member",
             R"({"Harness":"c","harness_id":"c","bin":"b","available":true,"status":"ok","command":[],"output_format":"text","usage":{},"stdout":"","stderr":""})",
             "missing field `harness`"},
            {"null available", required_with(R"(,"available":null)"), "invalid type: null, expected a boolean"},
            {"null status", required_with(R"(,"status":null)"), "invalid type: null, expected string or map"},
            {"null command", required_with(R"(,"command":null)"), "invalid type: null, expected a sequence"},
            {"numeric argument", required_with(R"(,"command":["a",1])"), "invalid type: integer `1`, expected a string"},
            {"lowest exit code", required_with(R"(,"exit_code":-2147483648)"), "ok"},
            {"exit code too large", required_with(R"(,"exit_code":2147483648)"),
             "invalid value: integer `2147483648`, expected i32"},
            {"zero duration", required_with(R"(,"duration_ms":0)"), "ok"},
            {"negative duration", required_with(R"(,"duration_ms":-1)"), "invalid value: integer `-1`, expected u128"},
            {"fractional duration", required_with(R"(,"duration_ms":1.5)"),
             "invalid type: floating point `1.5`, expected u128"},
            {"negative attempts", required_with(R"(,"schema_attempts":-1)"), "invalid value: integer `-1`, expected u32"},
            {"string schema_valid", required_with(R"(,"schema_valid":"yes")"),
             "invalid type: string \"yes\", expected a boolean"},
            {"empty telemetry", required_with(R"(,"telemetry":{})"), "execution telemetry is missing string field `source`"},
            {"unknown telemetry source", required_with(R"(,"telemetry":{"source":"sampled"})"),
             "unknown execution telemetry source `sampled`"},
            {"telemetry shape refusal", required_with(R"(,"telemetry":{"source":"stdout_observed"})"),
             "missing field `tool_ms`"},
            {"events object", required_with(R"(,"events":{})"), "invalid type: map, expected a sequence"},
            {"work unknown", required_with(R"(,"work":"some")"), "unknown variant `some`, expected `done` or `none`"},
            {"usage refusal", required_with(R"(,"usage":[1,2])"), "invalid length 2, expected struct Usage with 5 elements"},
            {"undeclared member of any kind", required_with(R"(,"history_id":{"x":[true]})"), "ok"},
            {"string", R"("claude")", "invalid type: string \"claude\", expected struct RunResult"},
            {"number", "1", "invalid type: integer `1`, expected struct RunResult"},
            {"boolean", "true", "invalid type: boolean `true`, expected struct RunResult"},
            {"null", "null", "invalid type: null, expected struct RunResult"},
            {"31 elements", array_of(31), "ok"},
            {"30 elements", array_of(30), "invalid length 30, expected " + short_text},
            // The array may end before `telemetry` or `work`; the next member is then the one missing.
            {"11 elements", array_of(11), "invalid length 12, expected " + short_text},
            {"26 elements", array_of(26), "invalid length 27, expected " + short_text},
            {"32 elements", array_of(32), "invalid length 32, expected fewer elements in array"},
        },
        read_run_result);
}

TEST(MirrorRunResult, OptionalMembersAreNoneWhenAbsentOrNull)
{
    auto bare = read_text(required_with(), read_run_result);
    ASSERT_TRUE(bare) << bare.error();
    // Status, output format and usage are left out, so the comparison also requires their initial
    // values to be `ok`, `text` and an empty usage.
    const RunResult expected{.harness = "claude",
                             .harness_id = "claude",
                             .bin = "/usr/bin/claude",
                             .available = true,
                             .command = {"claude", "-p"}};
    EXPECT_EQ(*bare, expected);

    // The members set to null here must leave no trace: the result equals the one read without
    // them.
    auto nulls = read_text(required_with(R"(,"telemetry":null,"events":null,"structured":null,"work":null)"),
                           read_run_result);
    ASSERT_TRUE(nulls) << nulls.error();
    EXPECT_EQ(*nulls, expected);

    // An empty list of events is a list; `false` is a structured value.
    auto given = read_text(required_with(R"(,"events":[],"structured":false)"), read_run_result);
    ASSERT_TRUE(given) << given.error();
    ASSERT_TRUE(given->events);
    EXPECT_TRUE(given->events->empty());
    EXPECT_EQ(given->structured, platform::json::Value(false));

    // A repeated member holds its last value.
    auto repeated = read_text(required_with(R"(,"variant":null,"variant":"fast")"), read_run_result);
    ASSERT_TRUE(repeated) << repeated.error();
    EXPECT_EQ(repeated->variant, "fast");
}

// The object is written out instead of taken from required_with, because that helper gives a
// command of two arguments while array_of gives an empty one, and the two results would not be
// equal.
TEST(MirrorRunResult, ArrayFormReadsLikeTheObjectForm)
{
    auto array = read_text(array_of(31), read_run_result);
    auto object = read_text(
        R"({"harness":"claude","harness_id":"claude","bin":"/usr/bin/claude","available":true,"status":"ok",
            "command":[],"output_format":"text","usage":{},"stdout":"","stderr":""})",
        read_run_result);
    ASSERT_TRUE(array && object);
    EXPECT_EQ(*array, *object);
}

}  // namespace
