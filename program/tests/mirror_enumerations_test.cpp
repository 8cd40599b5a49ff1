/*
 * Checks that the report's enumerations accept their exact names, as a string or as an object with
 * that single member set to null, and that other input is refused with a fixed message. One table
 * serves all the enumeration types: index_of reads a value with the reader given as its template
 * argument and turns it into text, so that rows for unrelated types share one signature. Because
 * the expected numbers are declaration indexes, reordering the enumerators breaks these rows even
 * when the names still read correctly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirror_support.hpp"
#include "tavrin/report/control_report.hpp"
#include "tavrin/report/enumerations.hpp"
#include "tavrin/report/fallback_report.hpp"
#include "tavrin/report/session_report.hpp"

namespace {

using namespace quorvel::tavrin::report;
using mirror_test::read_text;

// The declaration index read, as "= N", or the refusal.
template <auto Read>
std::string index_of(std::string_view text)
{
    auto value = read_text(text, Read);
    // The `= ` prefix keeps an index from being mistaken for a refusal. Counting starts at 0, so
    // `spawn-error`, fifth in the list of statuses, gives `= 4`.
    return value ? "= " + std::to_string(static_cast<int>(*value)) : value.error();
}

struct EnumCase {
    std::string name;
    // A plain function pointer is enough, because each index_of instance takes a string view and
    // returns a string whatever enumeration its reader yields. The type is gone by the time the
    // row is stored.
    std::string (*read)(std::string_view);
    std::string json;
    std::string expected;
};

// The tail of an unknown-variant refusal, shared by several rows. The names stand in declaration
// order, so a position in this list is also the index expected in the table. Lists of two names
// are worded differently, as `a` or `b` without `one of`, and are written out in their rows.
const std::string status_list =
    "one of `ok`, `nonzero`, `timeout`, `cancelled`, `spawn-error`, `skipped`, `planned`";
// These names are joined with underscores, unlike the statuses above, which use hyphens.
// `server_overloaded` is the tenth name and so has index 9.
const std::string failure_kind_list =
    "one of `auth`, `rate_limit`, `model_not_found`, `quota`, `session_not_found`, `tool_deferred`, "
    "`untrusted_directory`, `input_too_large`, `model_mismatch`, `server_overloaded`";
const std::string permission_list = "one of `read-only`, `plan`, `default`, `edit`, `auto`, `bypass`";
// Several of these reasons match a failure kind in meaning but are spelled with hyphens and stand
// in another order: `server-overloaded` is index 10 here and 9 among the failure kinds. A number
// must therefore not be carried over from one enumeration to the other.
const std::string reason_list =
    "one of `not-installed`, `spawn-error`, `auth`, `quota`, `session-not-found`, `untrusted-directory`, "
    "`input-too-large`, `model-mismatch`, `model-not-found`, `rate-limit`, `server-overloaded`";
const std::string shape_list =
    "one of `claude-control-request`, `codex-app-server`, `opencode-http`, `acp-cancel`, `crush-http`";

// Names are compared exactly, so a change of case or of hyphen to underscore makes an unknown
// variant. An object is refused for its shape when it has no member or two, even if both names are
// valid, and for its value when its one member is not null. Numbers are refused although they look
// like an index: `0` does not mean `ok`. In the row with control characters only those two are
// escaped in the message; the printable `[2J` between them stays as it is.
TEST(MirrorEnumerations, NamesFormsAndRefusals)
{
    const std::vector<EnumCase> cases = {
        // Both written forms name the value; the index is the declaration order.
        {"status string", index_of<read_status>, R"("spawn-error")", "= 4"},
        {"status single member", index_of<read_status>, R"({"spawn-error":null})", "= 4"},
        {"status snake case", index_of<read_status>, R"("spawn_error")",
         "unknown variant `spawn_error`, expected " + status_list},
        {"status upper case", index_of<read_status>, R"("OK")", "unknown variant `OK`, expected " + status_list},
        {"status two members", index_of<read_status>, R"({"ok":null,"nonzero":null})",
         "invalid value: map, expected map with a single key"},
        {"status empty object", index_of<read_status>, "{}", "invalid value: map, expected map with a single key"},
        {"status member value", index_of<read_status>, R"({"ok":0})", "invalid type: integer `0`, expected unit"},
        {"status unknown member", index_of<read_status>, R"({"done":null})",
         "unknown variant `done`, expected " + status_list},
        // A name from the child reaches the message with its control characters escaped.
        {"status with control characters", index_of<read_status>, R"("\u001b[2J\u009b")",
         "unknown variant `\\u{1b}[2J\\u{9b}`, expected " + status_list},
        {"status by position", index_of<read_status>, "0", "invalid type: integer `0`, expected string or map"},
        {"status null", index_of<read_status>, "null", "invalid type: null, expected string or map"},
        {"output format", index_of<read_output_format>, R"("stream-json")", "= 2"},
        {"output format unknown", index_of<read_output_format>, R"("human")",
         "unknown variant `human`, expected one of `text`, `json`, `stream-json`"},
        {"run work", index_of<read_run_work>, R"("done")", "= 0"},
        {"run work two names", index_of<read_run_work>, R"("yes")",
         "unknown variant `yes`, expected `done` or `none`"},
        {"failure kind", index_of<read_failure_kind>, R"("server_overloaded")", "= 9"},
        {"failure kind unknown", index_of<read_failure_kind>, R"("overloaded")",
         "unknown variant `overloaded`, expected " + failure_kind_list},
        {"permission bypass object", index_of<read_permission_mode>, R"({"bypass":null})", "= 5"},
        {"permission read-only", index_of<read_permission_mode>, R"("read-only")", "= 0"},
        {"permission snake", index_of<read_permission_mode>, R"("read_only")",
         "unknown variant `read_only`, expected " + permission_list},
        {"permission case", index_of<read_permission_mode>, R"("Read-Only")",
         "unknown variant `Read-Only`, expected " + permission_list},
        {"permission number", index_of<read_permission_mode>, "3",
         "invalid type: integer `3`, expected string or map"},
        {"tool call status object", index_of<read_tool_call_status>, R"({"failed":null})", "= 1"},
        {"tool call status unknown", index_of<read_tool_call_status>, R"("done")",
         "unknown variant `done`, expected one of `completed`, `failed`, `timeout`, `interrupted`"},
        {"tool call status unit", index_of<read_tool_call_status>, R"({"failed":true})",
         "invalid type: boolean `true`, expected unit"},
        {"timing source case", index_of<read_timing_source>, R"("Stdout_Observed")",
         "unknown variant `Stdout_Observed`, expected `provider_measured` or `stdout_observed`"},
        {"session phase", index_of<read_session_phase>, R"({"continue":null})", "= 1"},
        {"session phase case", index_of<read_session_phase>, R"("Create")",
         "unknown variant `Create`, expected `create` or `continue`"},
        {"session phase unit", index_of<read_session_phase>, R"({"continue":true})",
         "invalid type: boolean `true`, expected unit"},
        {"batch strategy", index_of<read_batch_strategy>, R"("min-tokens")", "= 1"},
        {"batch strategy snake", index_of<read_batch_strategy>, R"("min_tokens")",
         "unknown variant `min_tokens`, expected `speed` or `min-tokens`"},
        {"batch strategy number", index_of<read_batch_strategy>, "1",
         "invalid type: integer `1`, expected string or map"},
        {"fall-through reason", index_of<read_fall_through_reason>, R"({"quota":null})", "= 3"},
        {"fall-through reason last", index_of<read_fall_through_reason>, R"("server-overloaded")", "= 10"},
        {"fall-through failure-kind form", index_of<read_fall_through_reason>, R"("rate_limit")",
         "unknown variant `rate_limit`, expected " + reason_list},
        {"fall-through two members", index_of<read_fall_through_reason>, R"({"quota":null,"auth":null})",
         "invalid value: map, expected map with a single key"},
        {"fall-through unit", index_of<read_fall_through_reason>, R"({"quota":1})",
         "invalid type: integer `1`, expected unit"},
        {"fall-through number", index_of<read_fall_through_reason>, "3",
         "invalid type: integer `3`, expected string or map"},
        {"control shape object", index_of<read_control_shape>, R"({"crush-http":null})", "= 4"},
        {"control shape snake", index_of<read_control_shape>, R"("claude_control_request")",
         "unknown variant `claude_control_request`, expected " + shape_list},
        // Only an event's verb and reason take `{}` as the unit value.
        {"control shape empty object value", index_of<read_control_shape>, R"({"crush-http":{}})",
         "invalid type: map, expected unit"},
    };
    for (const auto& row : cases) {
        // Each row is read by its own reader. The JSON text is added to the failure output because
        // many rows differ only in one character of it.
        EXPECT_EQ(row.read(row.json), row.expected) << row.name << ": " << row.json;
    }
}

}  // namespace
