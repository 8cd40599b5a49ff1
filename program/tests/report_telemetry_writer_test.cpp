/*
 * Checks the JSON text written for usage and telemetry records, above all which members appear
 * when a value is unknown, empty or at the edge of its range. Each test walks a table of rows,
 * writes the record on one line through to_json and compares it byte for byte with the expected
 * string. Telemetry is also written indented and compared after parsing, so that the two layouts
 * are held to the same content without spelling out the indented text.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "report/telemetry_writer.hpp"
#include "report/usage_writer.hpp"

using namespace quorvel::report;

namespace {

// The abbreviated template lets one helper serve Usage and Telemetry, since the argument's type
// selects the to_json overload.
std::string compact(const auto& record)
{
    return to_json(record, Layout::compact);
}

std::string pretty(const auto& record)
{
    return to_json(record, Layout::pretty);
}

}  // namespace

TEST(UsageWriter, KnownMembersOnly)
{
    struct Row {
        const char* name;
        Usage usage;
        std::string expected;
    };
    // A member left unset is omitted, whereas a cost that is set but has no JSON number, NaN or an
    // infinity, is written as null. The cache_write_tokens value is 2^64 - 1, which a detour
    // through double would round. A whole cost keeps its fraction, so 2.0 is not shortened to 2.
    const Row rows[] = {
        {"nothing known", Usage{}, "{}"},
        {"input only", Usage{.input_tokens = 5}, R"({"input_tokens":5})"},
        {"every member",
         Usage{.input_tokens = 1,
               .output_tokens = 2,
               .cache_read_tokens = 3,
               .cache_write_tokens = 18446744073709551615u,
               .cost_usd = 2.0},
         R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,"cache_write_tokens":18446744073709551615,"cost_usd":2.0})"},
        {"cost NaN", Usage{.cost_usd = std::nan("")}, R"({"cost_usd":null})"},
        {"cost infinite", Usage{.cost_usd = -std::numeric_limits<double>::infinity()}, R"({"cost_usd":null})"},
        {"small cost", Usage{.cost_usd = 0.000001}, R"({"cost_usd":1e-6})"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(compact(row.usage), row.expected) << row.name;
    }
    // Nothing known is {} in the pretty layout too, with no line inside.
    EXPECT_EQ(pretty(Usage{}), "{}");
    // The indented text is compared exactly here, which fixes two spaces per level, a space after
    // the colon and no newline at the end.
    EXPECT_EQ(pretty(Usage{.cache_read_tokens = 7}), "{\n  \"cache_read_tokens\": 7\n}");
}

// Separates the members that are present even when empty from those that vanish. An empty
// Telemetry still writes both times, both parties and the session list, but no attribution member.
TEST(TelemetryWriter, MembersAndTheirPresence)
{
    struct Row {
        const char* name;
        Telemetry telemetry;
        std::string expected;
    };
    // Absence takes two forms. A session without finished_at writes null, while its missing
    // history_id and judge are left out. In an attribution, candidates is written as [] when
    // empty, but ran and the list of passed-over harnesses are dropped. The exit code is spelled
    // -2147483647 - 1 because 2147483648 does not fit an int before the minus sign is applied.
    const Row rows[] = {
        {"nothing measured", Telemetry{},
         R"({"wall_ms":0,"agent":{},"judge":{},"orchestration_ms":0,"sessions":[]})"},
        {"party with every member",
         Telemetry{.wall_ms = 9,
                   .judge = {.model_ms = 1,
                             .tool_ms = 2,
                             .time_to_first_token_ms = 3,
                             .usage = Usage{.output_tokens = 4},
                             .session_ids = {"a", "b"}}},
         R"({"wall_ms":9,"agent":{},"judge":{"model_ms":1,"tool_ms":2,"time_to_first_token_ms":3,)"
         R"("usage":{"output_tokens":4},"session_ids":["a","b"]},"orchestration_ms":0,"sessions":[]})"},
        {"session links with and without optional members",
         Telemetry{.sessions = {{.session_id = "s",
                                 .role = TelemetryRole::judge,
                                 .turn_index = 4294967295u,
                                 .started_at = "t0",
                                 .finished_at = "t1",
                                 .history_id = "h",
                                 .judge = "j"},
                                {.session_id = "s2", .role = TelemetryRole::agent, .turn_index = 1, .started_at = "t"}}},
         R"({"wall_ms":0,"agent":{},"judge":{},"orchestration_ms":0,"sessions":[)"
         R"({"session_id":"s","role":"judge","turn_index":4294967295,"started_at":"t0","finished_at":"t1","history_id":"h","judge":"j"},)"
         R"({"session_id":"s2","role":"agent","turn_index":1,"started_at":"t","finished_at":null}]})"},
        {"attribution without passed-over harnesses or candidates",
         Telemetry{.attribution = {{.role = TelemetryRole::judge, .turn_index = 2, .history_file = "f", .judge = "j"}}},
         R"({"wall_ms":0,"agent":{},"judge":{},"orchestration_ms":0,"sessions":[],"attribution":[)"
         R"({"role":"judge","turn_index":2,"candidates":[],"history_file":"f","judge":"j"}]})"},
        {"candidate with every member",
         Telemetry{.attribution = {{.role = TelemetryRole::agent,
                                    .turn_index = 1,
                                    .candidates = {{.harness = "codex",
                                                    .harness_id = "codex@2",
                                                    .variant = "v",
                                                    .model = "m",
                                                    .status = "nonzero",
                                                    .available = false,
                                                    .ran = false,
                                                    .failure_kind = "rate_limit",
                                                    .failure_kind_source = "stderr",
                                                    .exit_code = -2147483647 - 1,
                                                    .duration_ms = 18446744073709551615u,
                                                    .error = "e",
                                                    .session_id = "s",
                                                    .history_id = "h",
                                                    .usage = Usage{.cost_usd = 0.5}}}}}},
         R"({"wall_ms":0,"agent":{},"judge":{},"orchestration_ms":0,"sessions":[],"attribution":[)"
         R"({"role":"agent","turn_index":1,"candidates":[{"harness":"codex","harness_id":"codex@2","variant":"v",)"
         R"("model":"m","status":"nonzero","available":false,"ran":false,"failure_kind":"rate_limit",)"
         R"("failure_kind_source":"stderr","exit_code":-2147483648,"duration_ms":18446744073709551615,"error":"e",)"
         R"("session_id":"s","history_id":"h","usage":{"cost_usd":0.5}}]}]})"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(compact(row.telemetry), row.expected) << row.name;
        // Parsing drops the whitespace that differs between the layouts, and ordered_json keeps
        // members in written order, so a member that moved in the indented layout would still fail
        // the comparison.
        EXPECT_EQ(nlohmann::ordered_json::parse(pretty(row.telemetry)), nlohmann::ordered_json::parse(row.expected))
            << row.name;
    }
}
