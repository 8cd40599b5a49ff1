/*
 * Checks how usage counters, supplemental result members and execution telemetry are read from
 * JSON, both the stored values and the exact refusals. Tables of text and expected outcome cover
 * the messages, while separate comparisons show which members stay unset. Telemetry is read in two
 * ways: through its `source` member, which picks one of three shapes, and through each shape's own
 * reader, which needs no source. The shapes differ in how strictly they treat timestamps and
 * nulls, and much of the telemetry table exists to hold those differences in place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirror_support.hpp"
#include "tavrin/report/execution_telemetry.hpp"
#include "tavrin/report/usage.hpp"

namespace {

using namespace quorvel::tavrin::report;
using mirror_test::Case;
using mirror_test::expect_outcomes;
using mirror_test::read_text;

// Complete refusal for a provider-measured timestamp. Unlike the message for partial invocations,
// it does not echo the rejected text, so rows compare against it as it stands.
const std::string millis_error = "must be an RFC 3339 UTC instant with milliseconds, e.g. 2026-01-01T00:00:00.000Z";

TEST(MirrorUsage, RefusalsName)
{
    // An object may omit any counter, but an array must fill five places, using null for what is
    // unknown. 18446744073709551616 is 2^64, one more than 64 bits can hold; the parser turns it
    // into a floating-point number, which is why the refusal speaks of a type and not of a range.
    expect_outcomes<Usage>(
        {
            {"empty object", "{}", "ok"},
            {"null counter", R"({"input_tokens":null})", "ok"},
            {"negative counter", R"({"input_tokens":-1})", "invalid value: integer `-1`, expected u64"},
            {"fractional counter", R"({"input_tokens":1.5})", "invalid type: floating point `1.5`, expected u64"},
            {"boolean cost", R"({"cost_usd":true})", "invalid type: boolean `true`, expected f64"},
            {"too large for 64 bits", R"({"output_tokens":18446744073709551616})",
             "invalid type: floating point `1.8446744073709552e19`, expected u64"},
            {"five elements with nulls", "[1,null,null,4,0.5]", "ok"},
            {"two elements", "[1,2]", "invalid length 2, expected struct Usage with 5 elements"},
            {"six elements", "[1,2,3,4,5,6]", "invalid length 6, expected fewer elements in array"},
            {"string", R"("x")", "invalid type: string \"x\", expected struct Usage"},
        },
        read_usage);
}

TEST(MirrorUsage, AbsentIsNoneNotZero)
{
    // The cost is given as the integer 3, which is accepted for a floating-point member, whereas a
    // fractional token counter is refused.
    auto usage = read_text(R"({"input_tokens":12,"cost_usd":3,"cache_read_tokens":null})", read_usage);
    ASSERT_TRUE(usage) << usage.error();
    // The null counter compares equal to one that was never set. A reader that stored 0 instead
    // would fail here.
    EXPECT_EQ(*usage, (Usage{.input_tokens = 12, .cost_usd = 3.0}));

    // The second and fourth places are filled to show which members they reach: output tokens and
    // cache-write tokens.
    auto array = read_text("[null,2,null,4,null]", read_usage);
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*array, (Usage{.output_tokens = 2, .cache_write_tokens = 4}));
}

// Looser than usage in its array form: trailing places may be dropped, even down to `[]`. Too many
// elements are still refused.
TEST(MirrorSupplemental, EveryMemberMayBeLeftOut)
{
    expect_outcomes<Supplemental>(
        {
            {"empty array", "[]", "ok"},
            {"empty object", "{}", "ok"},
            {"three elements", "[1,2,3]", "ok"},
            {"string duration", R"({"model_ms":"5"})", "invalid type: string \"5\", expected u64"},
            {"seven elements", "[null,null,null,null,null,null,null]",
             "invalid length 7, expected fewer elements in array"},
            {"number", "3", "invalid type: integer `3`, expected struct Supplemental"},
        },
        read_supplemental);

    // A whole result object reads as its supplemental members alone.
    auto supplemental = supplemental_from_value(platform::json::Value::parse(
        R"({"harness":"claude","tool_ms":40,"started_at":"not an instant","history_id":"h-1"})"));
    // This call takes a parsed value directly rather than going through read_text, so its error is
    // an object whose text comes from message().
    ASSERT_TRUE(supplemental) << supplemental.error().message();
    // `harness` is skipped because it is not a supplemental member. `started_at` is kept as plain
    // text with no check that it is an instant, unlike the telemetry shapes below.
    EXPECT_EQ(*supplemental, (Supplemental{.tool_ms = 40, .started_at = "not an instant", .history_id = "h-1"}));
}

TEST(MirrorTelemetry, ShapesAndTheirRefusals)
{
    // These three may be null in a measured record but may not be left out, so they are supplied
    // here to let the rows vary the timestamps alone.
    const std::string measured_rest = R"("model_ms":null,"tool_ms":null,"time_to_first_token_ms":null)";
    // Both arguments are pasted in as raw JSON, so a string has to bring its own quotes and a bare
    // `null` means JSON null. The finish defaults to null, which is accepted; a null start is not.
    auto measured = [&](std::string started, std::string finished = "null") {
        return R"({"source":"provider_measured","started_at":)" + started + R"(,"finished_at":)" + finished +
               "," + measured_rest + "}";
    };
    expect_outcomes<ExecutionTelemetry>(
        {
            {"measured", measured(R"("2026-01-01T00:00:00.000Z")"), "ok"},
            {"measured leap second", measured(R"("2026-12-31T23:59:60.000Z")"), "ok"},
            {"measured null start", measured("null"), "invalid type: null, expected a string"},
            {"measured no millis", measured(R"("2026-01-01T00:00:00Z")"), millis_error},
            {"measured offset", measured(R"("2026-01-01T00:00:00.000+00:00")"), millis_error},
            {"measured lower-case z", measured(R"("2026-01-01T00:00:00.000z")"), millis_error},
            {"measured two fraction digits", measured(R"("2026-01-01T00:00:00.00Z")"), millis_error},
            {"measured no such day", measured(R"("2026-02-30T00:00:00.000Z")"), millis_error},
            {"measured bad finish", measured(R"("2026-01-01T00:00:00.000Z")", R"("later")"), millis_error},
            {"measured without first token",
             R"({"source":"provider_measured","started_at":"2026-01-01T00:00:00.000Z","finished_at":null,"model_ms":null,"tool_ms":null})",
             "missing field `time_to_first_token_ms`"},
            {"measured without finish or model",
             R"({"source":"provider_measured","started_at":"2026-01-01T00:00:00.000Z","tool_ms":null,"time_to_first_token_ms":null})",
             "missing field `finished_at`"},
            {"partial", R"({"source":"partial_invocation","started_at":"2026-07-29T12:00:00.250Z"})", "ok"},
            {"partial with offset", R"({"source":"partial_invocation","started_at":"2026-07-29T12:00:00+02:00"})",
             "must be an RFC 3339 UTC instant (`2026-07-29T12:00:00Z`), got `2026-07-29T12:00:00+02:00`"},
            {"partial without designator", R"({"source":"partial_invocation","started_at":"2026-07-29T12:00:00"})",
             "must be an RFC 3339 UTC instant (`2026-07-29T12:00:00Z`), got `2026-07-29T12:00:00`"},
            {"partial control characters blanked",
             R"({"source":"partial_invocation","started_at":"x\u001b[2Jy"})",
             "must be an RFC 3339 UTC instant (`2026-07-29T12:00:00Z`), got `x [2Jy`"},
            {"partial null", R"({"source":"partial_invocation","started_at":null})",
             "invalid type: null, expected a string"},
            {"stdout zero", R"({"source":"stdout_observed","tool_ms":0})", "ok"},
            {"stdout null", R"({"source":"stdout_observed","tool_ms":null})", "invalid type: null, expected u128"},
            {"stdout empty", R"({"source":"stdout_observed"})", "missing field `tool_ms`"},
            {"stdout too large", R"({"source":"stdout_observed","tool_ms":1e30})",
             "invalid type: floating point `1e30`, expected u128"},
            {"no source", "{}", "execution telemetry is missing string field `source`"},
            {"numeric source", R"({"source":1})", "execution telemetry is missing string field `source`"},
            {"array", R"(["stdout_observed",1])", "execution telemetry is missing string field `source`"},
            {"unknown source", R"({"source":"guessed"})", "unknown execution telemetry source `guessed`"},
            {"unknown source with control characters", R"({"source":"a\u001b[1mb\n"})",
             "unknown execution telemetry source `a [1mb `"},
        },
        read_execution_telemetry);
}

// Shows what the accepted shapes store, and that `source` is found even when it is the last
// member.
TEST(MirrorTelemetry, ShapeValues)
{
    struct ValueCase {
        std::string name;
        std::string json;
        ExecutionTelemetry expected;
    };
    // Measured timestamps are stored as written, milliseconds included, while partial ones are
    // normalised: `12:00:00.250Z` becomes `12:00:00Z`, a space separator becomes T, and second 60
    // becomes 59. The stdout row uses 2^64 - 1, the largest 64-bit value, to show that it arrives
    // without rounding.
    const std::vector<ValueCase> cases = {
        {"measured, source last",
         R"({"started_at":"2026-01-01T00:00:00.000Z","finished_at":"2026-01-01T00:00:01.500Z","model_ms":1200,
             "tool_ms":null,"time_to_first_token_ms":300,"source":"provider_measured"})",
         ProviderMeasuredTelemetry{.model_ms = 1200,
                                   .time_to_first_token_ms = 300,
                                   .started_at = "2026-01-01T00:00:00.000Z",
                                   .finished_at = "2026-01-01T00:00:01.500Z"}},
        {"partial drops the fraction", R"({"source":"partial_invocation","started_at":"2026-07-29T12:00:00.250Z"})",
         PartialInvocationTelemetry{"2026-07-29T12:00:00Z"}},
        {"partial with space and zero offset",
         R"({"source":"partial_invocation","started_at":"2026-07-29 12:00:00+00:00"})",
         PartialInvocationTelemetry{"2026-07-29T12:00:00Z"}},
        {"partial leap second", R"({"source":"partial_invocation","started_at":"2026-06-30T23:59:60Z"})",
         PartialInvocationTelemetry{"2026-06-30T23:59:59Z"}},
        {"stdout", R"({"source":"stdout_observed","tool_ms":18446744073709551615})",
         StdoutObservedTelemetry{18446744073709551615ull}},
    };
    for (const auto& row : cases) {
        auto telemetry = read_text(row.json, read_execution_telemetry);
        // Stops the test before a refused result is dereferenced; the row name tells which case it
        // was.
        ASSERT_TRUE(telemetry) << row.name << ": " << telemetry.error();
        EXPECT_EQ(*telemetry, row.expected) << row.name;
    }
}

// Read directly, a shape takes the positional array that the source-tagged reader refuses, and its
// messages use the Wire struct names.
TEST(MirrorTelemetry, ShapesReadAloneNameThemselves)
{
    expect_outcomes<PartialInvocationTelemetry>(
        {
            {"empty array", "[]", "invalid length 0, expected struct PartialInvocationWire with 1 element"},
            {"string", R"("x")", "invalid type: string \"x\", expected struct PartialInvocationWire"},
        },
        read_partial_invocation);
    expect_outcomes<StdoutObservedTelemetry>(
        {{"empty array", "[]", "invalid length 0, expected struct StdoutObservedWire with 1 element"}},
        read_stdout_observed);
    // The places hold the measured members without a source, starting with the start time. The
    // nullable ones must still be present, so three elements are too few.
    expect_outcomes<ProviderMeasuredTelemetry>(
        {
            {"five elements", R"(["2026-01-01T00:00:00.000Z",null,null,null,null])", "ok"},
            {"three elements", R"(["2026-01-01T00:00:00.000Z",null,null])",
             "invalid length 3, expected struct ProviderMeasuredWire with 5 elements"},
        },
        read_provider_measured);
}

}  // namespace
