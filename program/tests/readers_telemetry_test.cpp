/*
 * Checks that telemetry records survive being written and read back, and pins which JSON texts the
 * readers accept and how they word a refusal. The first test sends records through `to_json` and
 * `read_telemetry` in both layouts and compares the results. The others give `expect_outcomes`
 * tables of a row name, a JSON text and either `ok` or the expected message. Direct comparisons
 * follow some tables, because `ok` tells that a text was accepted but not which values came out of
 * it.
 */
#include <gtest/gtest.h>

#include <string>

#include "mirror_support.hpp"
#include "report/readers/reply_value_readers.hpp"
#include "report/readers/telemetry_records.hpp"
#include "report/telemetry_writer.hpp"

namespace {

using namespace quorvel::report;
using mirror_test::expect_outcomes;
using mirror_test::read_text;

// Optional members are set in one list entry and left out in another, so both states pass through
// writer and reader. A member added to these records is not really exercised until it gets a value
// here: if the writer dropped it, two defaults would still compare equal.
Telemetry full_telemetry()
{
    // 18446744073709551615 is 2^64 - 1, which a detour through `double` would round up to 2^64.
    // The zero must be written out too, since the reader refuses an object without
    // `orchestration_ms`.
    Telemetry telemetry{.wall_ms = 18446744073709551615ull, .orchestration_ms = 0};
    // 0.1 has no exact binary form, so the text must carry enough digits to give back the same
    // `double`.
    telemetry.agent = {.model_ms = 1,
                       .tool_ms = 2,
                       .time_to_first_token_ms = 3,
                       .usage = Usage{.input_tokens = 18446744073709551615ull,
                                      .output_tokens = 0,
                                      .cache_read_tokens = 5,
                                      .cache_write_tokens = 6,
                                      .cost_usd = 0.1},
                       .session_ids = {"s1", "s2"}};
    // The first link leaves out its last three members and the second sets them. `not an instant`
    // has to come back unchanged, so times travel as plain text and are not parsed.
    telemetry.sessions = {
        {.session_id = "s1", .role = TelemetryRole::agent, .turn_index = 1, .started_at = "2026-01-01T00:00:00.000Z"},
        {.session_id = "s2",
         .role = TelemetryRole::judge,
         .turn_index = 4294967295u,
         .started_at = "not an instant",
         .finished_at = "later",
         .history_id = "h",
         .judge = "j"},
    };
    // `-2147483647 - 1` is the smallest 32-bit value, spelled so because 2147483648 does not fit a
    // 32-bit `int`. The last entry names no candidates, yet the reader demands that member, so the
    // writer has to emit an empty list.
    telemetry.attribution = {
        {.role = TelemetryRole::judge,
         .turn_index = 2,
         .ran = "codex",
         .fell_through = {{.harness = "claude", .reason = "rate-limited"}},
         .candidates = {{.harness = "claude",
                         .harness_id = "claude",
                         .variant = "v",
                         .model = "m",
                         .status = "nonzero",
                         .available = true,
                         .ran = true,
                         .failure_kind = "rate_limit",
                         .failure_kind_source = "stderr",
                         .exit_code = -2147483647 - 1,
                         .duration_ms = 12,
                         .error = "e",
                         .session_id = "sid",
                         .history_id = "hid",
                         .usage = Usage{.cost_usd = 3.0}},
                        {.harness = "codex", .harness_id = "codex", .status = "ok", .available = false}},
         .history_file = "/h.jsonl",
         .judge = "j",
         .posture = JudgePosture{.mode = "read-only", .source = "default", .config_files = {"a", "b"}}},
        {.role = TelemetryRole::agent, .turn_index = 0},
    };
    return telemetry;
}

TEST(TelemetryReader, WrittenRecordsReadBackEqual)
{
    const Telemetry records[] = {full_telemetry(), Telemetry{}};
    for (const Telemetry& telemetry : records) {
        for (Layout layout : {Layout::compact, Layout::pretty}) {
            auto back = read_text(to_json(telemetry, layout), read_telemetry);
            ASSERT_TRUE(back) << back.error();
            EXPECT_EQ(*back, telemetry);
        }
    }
}

TEST(TelemetryReader, Members)
{
    // A bad value is reported as soon as it is met: `{"wall_ms":-1}` also lacks
    // `orchestration_ms`, but the message is about the number. In the array form position decides,
    // and the trailing lists may be left off.
    expect_outcomes<Telemetry>(
        {
            {"agent null", R"({"wall_ms":0,"agent":null,"judge":{},"orchestration_ms":0})",
             "invalid type: null, expected struct PartyTelemetry"},
            {"no orchestration", R"({"wall_ms":0,"agent":{},"judge":{}})", "missing field `orchestration_ms`"},
            {"wall_ms -1", R"({"wall_ms":-1})", "invalid value: integer `-1`, expected u64"},
            {"sessions null", R"({"wall_ms":0,"agent":{},"judge":{},"orchestration_ms":0,"sessions":null})",
             "invalid type: null, expected a sequence"},
            {"array of four", R"([0,{},[],0])", "ok"},
        },
        read_telemetry);
    // Leaving `session_ids` out is fine, but null is not a substitute for a list. 1.0 is refused
    // for a counter although it is a whole number.
    expect_outcomes<PartyTelemetry>(
        {
            {"empty object", "{}", "ok"},
            {"empty array", "[]", "ok"},
            {"session ids null", R"({"session_ids":null})", "invalid type: null, expected a sequence"},
            {"session id a number", R"({"session_ids":["a",1]})", "invalid type: integer `1`, expected a string"},
            {"fractional model_ms", R"({"model_ms":1.0})", "invalid type: floating point `1.0`, expected u64"},
        },
        read_party_telemetry);
    EXPECT_EQ(read_text("{}", read_party_telemetry), PartyTelemetry{});
}

TEST(TelemetryReader, UsageAsTheProgramWritesIt)
{
    expect_outcomes<Usage>(
        {
            {"empty object", "{}", "ok"},
            {"empty array", "[]", "ok"},
            {"fractional count", R"({"input_tokens":1.0})", "invalid type: floating point `1.0`, expected u64"},
            {"cost a string", R"({"cost_usd":"1"})", "invalid type: string \"1\", expected f64"},
            {"a string", R"("u")", "invalid type: string \"u\", expected struct Usage"},
        },
        read_usage);
    // A null does not count as a first occurrence in this reader, so the later 3 is taken.
    // `SupervisorPayload` is stricter: there a null `message` followed by a text is a duplicate.
    EXPECT_EQ(read_text(R"({"input_tokens":null,"input_tokens":3})", read_usage), Usage{.input_tokens = 3});
    EXPECT_EQ(read_text(R"({"cost_usd":3})", read_usage), Usage{.cost_usd = 3.0});
    EXPECT_EQ(read_text(R"({"input_tokens":null})", read_usage), Usage{});
}

TEST(TelemetryReader, SessionsAttributionAndProcesses)
{
    expect_outcomes<SessionLink>(
        {
            {"lacks role and started_at", R"({"session_id":"s","turn_index":1})", "missing field `role`"},
            {"finished_at null", R"({"session_id":"s","role":"agent","turn_index":1,"started_at":"t","finished_at":null})",
             "ok"},
            {"role judges", R"({"session_id":"s","role":"judges","turn_index":1,"started_at":"t"})",
             "unknown variant `judges`, expected `agent` or `judge`"},
            // `finished_at` may be left out of an object but not out of the
            // array form, where it comes before the last two.
            {"array of four", R"(["s","agent",1,"t"])", "invalid length 4, expected struct SessionLink with 7 elements"},
            {"array of five, finished_at null", R"(["s","agent",1,"t",null])", "ok"},
        },
        read_session_link);
    // The length in the message is the zero-based position of the first element that cannot be
    // left out, not the number supplied. `["agent",1]` may lack positions 2 and 3, so it fails at
    // position 4, `candidates`, exactly as the four-element row does.
    expect_outcomes<HarnessAttribution>(
        {
            {"candidates empty", R"({"role":"agent","turn_index":1,"candidates":[]})", "ok"},
            {"no candidates", R"({"role":"agent","turn_index":1,"fell_through":[{"harness":"h","reason":"r"}]})",
             "missing field `candidates`"},
            {"array of two", R"(["agent",1])", "invalid length 4, expected struct HarnessAttribution with 8 elements"},
            {"array of four", R"(["agent",1,null,[]])",
             "invalid length 4, expected struct HarnessAttribution with 8 elements"},
            {"fell through mixes forms", R"(["agent",1,null,[{"harness":"h","reason":"r"},["h2","r2"]],[]])", "ok"},
        },
        read_harness_attribution);
    // Seven elements reach as far as `ran`, and the other eight of the 15 may be missing. `status`
    // and `failure_kind` take any text, unlike `role`, which is held to its two words. 2147483648
    // is one above the largest i32.
    expect_outcomes<CandidateAttempt>(
        {
            {"words no writer gives",
             R"({"harness":"h","harness_id":"h","status":"weird","available":true,"ran":false,"failure_kind":"odd"})",
             "ok"},
            {"exit code -1", R"({"harness":"h","harness_id":"h","status":"s","available":true,"ran":false,"exit_code":-1})",
             "ok"},
            {"exit code 2^31",
             R"({"harness":"h","harness_id":"h","status":"s","available":true,"ran":false,"exit_code":2147483648})",
             "invalid value: integer `2147483648`, expected i32"},
            {"array of two", R"(["h","h"])", "invalid length 4, expected struct CandidateAttempt with 15 elements"},
            {"array of four", R"(["h","h",null,null])",
             "invalid length 4, expected struct CandidateAttempt with 15 elements"},
            {"array of seven", R"(["h","h",null,null,"ok",true,true])", "ok"},
        },
        read_candidate_attempt);
    // The first row has two faults, a text `pid` and no `op`. The type error wins because missing
    // members are looked for only once the whole object has been read.
    expect_outcomes<SpawnedProcess>(
        {
            {"pid a string and no op", R"({"role":"agent","program":"p","pid":"1"})",
             "invalid type: string \"1\", expected u32"},
            {"pid -5", R"({"role":"agent","op":"o","program":"p","pid":-5})", "invalid value: integer `-5`, expected u32"},
            {"pid 1.0", R"({"role":"agent","op":"o","program":"p","pid":1.0})",
             "invalid type: floating point `1.0`, expected u32"},
            {"unknown member with nested arrays", R"({"x":{"y":[[1],[2]]},"role":"judge","op":"o","program":"p","pid":1})",
             "ok"},
        },
        read_spawned_process);
    expect_outcomes<JudgePosture>({{"config files null", R"({"mode":"m","source":"s","config_files":null})",
                                    "invalid type: null, expected a sequence"}},
                                  read_judge_posture);
}

}  // namespace
