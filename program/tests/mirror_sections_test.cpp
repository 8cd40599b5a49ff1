/*
 * Pins down how JSON text is read into session, batch, fallback and control reports and into
 * single control events, down to the exact wording of each refusal. Refusal tables go through
 * expect_outcomes, which parses a row, applies the reader and compares either "ok" or the message.
 * Since "ok" says nothing about the resulting record, separate checks call read_text and compare
 * the values. Records are tried both as objects and as positional arrays, because the two forms
 * have different rules for what may be left out. The tests share no mutable state, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirror_support.hpp"
#include "tavrin/report/control_report.hpp"
#include "tavrin/report/fallback_report.hpp"
#include "tavrin/report/session_report.hpp"

namespace {

using namespace quorvel::tavrin::report;
using mirror_test::expect_outcomes;
using mirror_test::read_text;

// An object may leave out `token` and `store_file`, but the array form needs its four places
// filled, with null standing for an absent value. That is why `["s","create"]` is refused while
// the same two values as an object read. An array that is too short is told the struct and its
// size; one that is too long gets the general "fewer elements" message.
TEST(MirrorSessionReport, RefusalsName)
{
    expect_outcomes<SessionReport>(
        {
            {"name and phase", R"({"name":"s","phase":"create"})", "ok"},
            {"empty object", "{}", "missing field `name`"},
            {"name only", R"({"name":"s"})", "missing field `phase`"},
            {"null name", R"({"name":null,"phase":"create"})", "invalid type: null, expected a string"},
            {"numeric token", R"({"name":"s","phase":"create","token":7})",
             "invalid type: integer `7`, expected a string"},
            {"continued", R"({"name":"s","phase":"continued"})",
             "unknown variant `continued`, expected `create` or `continue`"},
            {"undeclared member", R"({"name":"s","phase":"create","later":[{}]})", "ok"},
            {"four elements", R"(["s","create",null,null])", "ok"},
            {"two elements", R"(["s","create"])", "invalid length 2, expected struct SessionReport with 4 elements"},
            {"five elements", R"(["s","create",null,null,1])", "invalid length 5, expected fewer elements in array"},
            {"string", R"("s")", "invalid type: string \"s\", expected struct SessionReport"},
        },
        read_session_report);

    // Two spellings of one record: an object with an explicit null token and no `store_file`, and
    // an array with null in both optional places.
    auto bare = read_text(R"({"name":"s","phase":"create","token":null})", read_session_report);
    auto array = read_text(R"(["s","create",null,null])", read_session_report);
    // Both results are dereferenced below, which is undefined for an expected that holds an error,
    // so the test has to stop here if either one was refused.
    ASSERT_TRUE(bare && array);
    // The members not named here keep their defaults, so this equality shows that a null token and
    // a missing `store_file` both read as unset.
    EXPECT_EQ(*bare, (SessionReport{.name = "s", .phase = SessionPhase::create}));
    EXPECT_EQ(*array, *bare);

    // Members come in a different order from the struct, and the phase is written as a one-key
    // object with a null value, which reads the same as the plain string "continue".
    auto full = read_text(R"({"phase":{"continue":null},"store_file":"rel/store.json","token":"t-9","name":"n"})",
                          read_session_report);
    ASSERT_TRUE(full) << full.error();
    // The relative `store_file` is kept exactly as written; the control report's socket, by
    // contrast, has to be absolute.
    EXPECT_EQ(*full, (SessionReport{"n", SessionPhase::continue_, "t-9", "rel/store.json"}));
}

// Object and array forms both need the three members here. With several missing, the message names
// the first one in struct order, so `{}` reports `strategy` rather than `forked`.
TEST(MirrorBatchReport, RefusalsName)
{
    // The count separates two kinds of refusal: -1 is an integer out of range and gives "invalid
    // value", while 3.0 is a float and gives "invalid type" even though it is whole. Strings are
    // not converted to numbers, nor 1 to true, and variant names are matched by case.
    expect_outcomes<BatchReport>(
        {
            {"without forked", R"({"strategy":"min-tokens","prompt_count":3})", "missing field `forked`"},
            {"empty object", "{}", "missing field `strategy`"},
            {"negative count", R"({"strategy":"speed","prompt_count":-1,"forked":false})",
             "invalid value: integer `-1`, expected usize"},
            {"whole float count", R"({"strategy":"speed","prompt_count":3.0,"forked":false})",
             "invalid type: floating point `3.0`, expected usize"},
            {"string count", R"({"strategy":"speed","prompt_count":"3","forked":false})",
             "invalid type: string \"3\", expected usize"},
            {"numeric forked", R"({"strategy":"speed","prompt_count":0,"forked":1})",
             "invalid type: integer `1`, expected a boolean"},
            {"capitalised strategy", R"({"strategy":"Speed","prompt_count":0,"forked":true})",
             "unknown variant `Speed`, expected `speed` or `min-tokens`"},
            {"two elements", R"(["speed",1])", "invalid length 2, expected struct BatchReport with 3 elements"},
            {"four elements", R"(["speed",1,true,null])", "invalid length 4, expected fewer elements in array"},
        },
        read_batch_report);

    // Values are not cross-checked: a forked batch of one prompt run for speed reads as given.
    auto batch = read_text(R"({"strategy":"speed","prompt_count":1,"forked":true})", read_batch_report);
    // The fatal check guards the dereference on the next line and prints the refusal message when
    // the read fails.
    ASSERT_TRUE(batch) << batch.error();
    EXPECT_EQ(*batch, (BatchReport{BatchStrategy::speed, 1, true}));
    // Array places follow the struct's order: strategy, prompt count, forked.
    auto array = read_text(R"(["min-tokens",3,true])", read_batch_report);
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*array, (BatchReport{BatchStrategy::min_tokens, 3, true}));
}

// `fell_through` is the one member an object must have, and an empty list satisfies it. The two
// optional members treat null differently: `ran` takes it as absent, but `stopped_without_work`
// must be a boolean or be left out.
TEST(MirrorFallbackReport, RefusalsName)
{
    // Entries may be objects or arrays, mixed within one list, and the first bad entry refuses the
    // whole report without giving its index. In array form the last place may be omitted, so
    // `[null,[]]` reads, while `[null]` has length 1 and fails. The message still quotes the full
    // size, 3, not the shortest accepted length. Entries follow the same pattern: `["a","auth"]`
    // reads and `["a"]` does not.
    expect_outcomes<FallbackReport>(
        {
            {"empty list only", R"({"fell_through":[]})", "ok"},
            {"empty object", "{}", "missing field `fell_through`"},
            {"ran only", R"({"ran":"codex"})", "missing field `fell_through`"},
            {"null ran", R"({"ran":null,"fell_through":[]})", "ok"},
            {"numeric ran", R"({"ran":5,"fell_through":[]})", "invalid type: integer `5`, expected a string"},
            {"null list", R"({"fell_through":null})", "invalid type: null, expected a sequence"},
            {"null stopped", R"({"fell_through":[],"stopped_without_work":null})",
             "invalid type: null, expected a boolean"},
            {"numeric stopped", R"({"fell_through":[],"stopped_without_work":1})",
             "invalid type: integer `1`, expected a boolean"},
            {"undeclared member", R"({"fell_through":[],"why":{"deep":[null]}})", "ok"},
            {"third entry fails",
             R"({"fell_through":[["a","auth"],["b","quota"],{"harness":"c","reason":"Quota"}]})",
             "unknown variant `Quota`, expected one of `not-installed`, `spawn-error`, `auth`, `quota`, "
             "`session-not-found`, `untrusted-directory`, `input-too-large`, `model-mismatch`, "
             "`model-not-found`, `rate-limit`, `server-overloaded`"},
            {"entry without harness or reason", R"({"fell_through":[{"detail":"x"}]})", "missing field `harness`"},
            {"entry with harness only", R"({"fell_through":[{"harness":"a"}]})", "missing field `reason`"},
            {"entry of one element", R"({"fell_through":[["a"]]})",
             "invalid length 1, expected struct FallThrough with 3 elements"},
            {"entry string", R"({"fell_through":["a"]})", "invalid type: string \"a\", expected struct FallThrough"},
            {"array two elements", "[null,[]]", "ok"},
            {"array three elements", R"(["a",[],true])", "ok"},
            {"empty array", "[]", "invalid length 0, expected struct FallbackReport with 3 elements"},
            {"one element", "[null]", "invalid length 1, expected struct FallbackReport with 3 elements"},
            {"four elements", "[null,[],true,1]", "invalid length 4, expected fewer elements in array"},
            {"number", "1", "invalid type: integer `1`, expected struct FallbackReport"},
        },
        read_fallback_report);
}

TEST(MirrorFallbackReport, ValuesAsGiven)
{
    // The harness that ran, "B", is not required to appear among those that fell through, and the
    // strings keep their case.
    auto report = read_text(
        R"({"ran":"B","fell_through":[{"harness":"A","reason":"not-installed"}],"stopped_without_work":true})",
        read_fallback_report);
    ASSERT_TRUE(report) << report.error();
    // The entry gave no `detail`, so the two-value FallThrough leaves that member at its default.
    EXPECT_EQ(*report, (FallbackReport{"B", {FallThrough{"A", FallThroughReason::not_installed}}, true}));

    // The positional form with its trailing places left off: the report omits
    // `stopped_without_work`, the first entry omits its detail, and the second spells its reason
    // as a one-key object.
    auto arrays = read_text(R"([null,[["A","auth"],["C",{"rate-limit":null},"429 from upstream"]]])",
                            read_fallback_report);
    ASSERT_TRUE(arrays) << arrays.error();
    // A null `ran` becomes nullopt and the omitted flag becomes false. Only the second entry
    // carries the upstream text, taken from its third place.
    EXPECT_EQ(*arrays, (FallbackReport{std::nullopt,
                                       {FallThrough{"A", FallThroughReason::auth},
                                        FallThrough{"C", FallThroughReason::rate_limit, "429 from upstream"}},
                                       false}));
}

// Opening of a control report whose socket is valid, so that a row can fail on a later member. It
// ends with a comma and leaves the object open: whatever is appended must begin with a member and
// supply the closing brace.
const std::string control_head = R"({"socket":"/home/u/.local/state/tavrin/sessions/control/s.sock",)";

TEST(MirrorControlReport, RefusalsName)
{
    expect_outcomes<ControlReport>(
        {
            {"empty interrupts", control_head + R"("mechanism":"acp-cancel","interrupts":[]})", "ok"},
            {"relative socket", R"({"socket":"sessions/control/s.sock","mechanism":"acp-cancel","interrupts":[]})",
             "`sessions/control/s.sock` is not an absolute path"},
            {"drive-letter socket", R"({"socket":"C:\\tavrin\\s.sock","mechanism":"acp-cancel","interrupts":[]})",
             "`C:\\tavrin\\s.sock` is not an absolute path"},
            {"control characters in the socket are blanked",
             R"({"socket":"s\u001b]0;x\u0007.sock","mechanism":"acp-cancel","interrupts":[]})",
             "`s ]0;x .sock` is not an absolute path"},
            {"null socket", R"({"socket":null,"mechanism":"acp-cancel","interrupts":[]})",
             "invalid type: null, expected a string"},
            {"null interrupts", control_head + R"("mechanism":"acp-cancel","interrupts":null})",
             "invalid type: null, expected a sequence"},
            {"empty object", "{}", "missing field `socket`"},
            {"without mechanism", control_head + R"("interrupts":[]})", "missing field `mechanism`"},
            {"capitalised mechanism", control_head + R"("mechanism":"Crush-Http","interrupts":[]})",
             "unknown variant `Crush-Http`, expected one of `claude-control-request`, `codex-app-server`, "
             "`opencode-http`, `acp-cancel`, `crush-http`"},
            {"second interrupt fails",
             control_head + R"("mechanism":"crush-http","interrupts":[["served","interrupt","2026-07-29T12:00:00Z"],
                 {"outcome":"refused","verb":"interrupt","at":"2026-07-29T12:00:00Z"}]})",
             "missing field `reason`"},
            {"array", R"(["/s.sock","opencode-http",[]])", "ok"},
            {"short array", R"(["/s.sock","opencode-http"])",
             "invalid length 2, expected struct ControlReport with 3 elements"},
            {"string", R"("x")", "invalid type: string \"x\", expected struct ControlReport"},
        },
        read_control_report);
}

// `outcome` selects the variant, and only the members of that variant are then checked. A served
// event therefore passes with a numeric `reason`, and a refused one with a string `redirected`,
// because neither variant declares that member.
TEST(MirrorControlEvent, TagAndVariantRefusals)
{
    // Fixed start of the timestamp refusal; rows append the rejected text in backquotes, as the
    // message echoes it.
    const std::string instant_error = "must be an RFC 3339 UTC instant (`2026-07-29T12:00:00Z`), got ";
    // In an array the tag is the first element and is taken off before lengths are counted. Five
    // elements starting with "served" are thus reported as length 4, and `["served"]` as length 0.
    // Served needs two of its three remaining places, as `redirected` may be omitted; refused
    // needs all three. A unit name written as an object key accepts null or `{}` as its value, but
    // not `[]`.
    expect_outcomes<ControlEvent>(
        {
            {"served", R"({"outcome":"served","verb":"interrupt","at":"2026-07-29T12:00:00Z"})", "ok"},
            {"without outcome", R"({"verb":"interrupt","at":"2026-07-29T12:00:00Z"})", "missing field `outcome`"},
            {"unknown outcome", R"({"outcome":"cancelled","verb":"interrupt"})",
             "unknown variant `cancelled`, expected `served` or `refused`"},
            {"numeric outcome", R"({"outcome":1})", "invalid type: integer `1`, expected variant identifier"},
            {"null outcome", R"({"outcome":null})", "invalid type: null, expected variant identifier"},
            // The tag is judged first wherever it stands.
            {"bad tag after bad members", R"({"verb":5,"at":null,"outcome":"other"})",
             "unknown variant `other`, expected `served` or `refused`"},
            {"string event", R"("served")", "invalid type: string \"served\", expected internally tagged enum ControlEvent"},
            {"refused without reason", R"({"outcome":"refused","verb":"interrupt","at":"2026-07-29T12:00:00Z"})",
             "missing field `reason`"},
            {"served ignores a reason", R"({"outcome":"served","verb":"interrupt","at":"2026-07-29T12:00:00Z","reason":5})",
             "ok"},
            {"refused ignores redirected",
             R"({"outcome":"refused","verb":"interrupt","at":"2026-07-29T12:00:00Z","reason":"not_running","redirected":"x"})",
             "ok"},
            {"without verb", R"({"outcome":"served","at":"2026-07-29T12:00:00Z"})", "missing field `verb`"},
            {"without at", R"({"outcome":"served","verb":"interrupt"})", "missing field `at`"},
            {"verb empty-object unit", R"({"outcome":"served","verb":{"interrupt":{}},"at":"2026-07-29T12:00:00Z"})",
             "ok"},
            {"verb other unit", R"({"outcome":"served","verb":{"interrupt":[]},"at":"2026-07-29T12:00:00Z"})",
             "invalid type: sequence, expected unit"},
            {"verb capitalised", R"({"outcome":"served","verb":"Interrupt","at":"2026-07-29T12:00:00Z"})",
             "unknown variant `Interrupt`, expected `interrupt`"},
            {"verb number", R"({"outcome":"served","verb":0,"at":"2026-07-29T12:00:00Z"})",
             "invalid type: integer `0`, expected string or map"},
            {"verb two members", R"({"outcome":"served","verb":{"interrupt":null,"x":null},"at":"2026-07-29T12:00:00Z"})",
             "invalid value: map, expected map with a single key"},
            {"reason empty-object unit",
             R"({"outcome":"refused","verb":"interrupt","at":"2026-07-29T12:00:00Z","reason":{"unsupported":{}}})", "ok"},
            {"reason unknown", R"({"outcome":"refused","verb":"interrupt","at":"2026-07-29T12:00:00Z","reason":"busy"})",
             "unknown variant `busy`, expected one of `unsupported`, `no_active_turn`, `not_running`"},
            {"null redirected",
             R"({"outcome":"served","verb":"interrupt","at":"2026-07-29T12:00:00Z","redirected":null})",
             "invalid type: null, expected a boolean"},
            {"at with offset", R"({"outcome":"served","verb":"interrupt","at":"2026-07-29T14:00:00+02:00"})",
             instant_error + "`2026-07-29T14:00:00+02:00`"},
            {"at without designator", R"({"outcome":"served","verb":"interrupt","at":"2026-07-29T12:00:00"})",
             instant_error + "`2026-07-29T12:00:00`"},
            {"at no such day", R"({"outcome":"served","verb":"interrupt","at":"2026-02-30T00:00:00Z"})",
             instant_error + "`2026-02-30T00:00:00Z`"},
            {"array served", R"(["served","interrupt","2026-07-29T12:00:00Z"])", "ok"},
            {"array served redirected", R"(["served","interrupt","2026-07-29T12:00:00Z",true])", "ok"},
            {"array surplus", R"(["served","interrupt","2026-07-29T12:00:00Z",true,1])",
             "invalid length 4, expected 3 elements in sequence"},
            {"array refused short", R"(["refused","interrupt","2026-07-29T12:00:00Z"])",
             "invalid length 2, expected struct variant ControlEvent::Refused with 3 elements"},
            {"array served short", R"(["served"])",
             "invalid length 0, expected struct variant ControlEvent::Served with 3 elements"},
            {"empty array", "[]", "missing field `outcome`"},
            {"array numeric tag", "[1]", "invalid type: integer `1`, expected variant identifier"},
        },
        read_control_event);
}

// Checks the records behind accepted events, above all the form in which `at` is stored, which can
// differ from the text that was read.
TEST(MirrorControlEvent, Values)
{
    struct ValueCase {
        std::string name;
        std::string json;
        // Holds `at` in its stored form, not as spelled in `json`.
        ControlEvent expected;
    };
    // Instants are stored in whole seconds with an upper-case T and Z. `12:00:00.750+00:00` loses
    // its fraction and has its zero offset written as Z; `12:00:60z` is stored as `12:00:59Z`. A
    // served event without `redirected` reads as false.
    const std::vector<ValueCase> cases = {
        {"served, outcome last", R"({"verb":"interrupt","at":"2026-07-29T12:00:00Z","outcome":"served"})",
         ControlEvent{ControlVerb::interrupt, "2026-07-29T12:00:00Z", ControlServed{false}}},
        {"refused with fraction and offset",
         R"({"outcome":"refused","verb":"interrupt","at":"2026-07-29T12:00:00.750+00:00","reason":"no_active_turn"})",
         ControlEvent{ControlVerb::interrupt, "2026-07-29T12:00:00Z", ControlRefused{ControlRefusal::no_active_turn}}},
        {"lower-case leap second", R"({"outcome":"served","verb":"interrupt","at":"2026-07-29t12:00:60z"})",
         ControlEvent{ControlVerb::interrupt, "2026-07-29T12:00:59Z", ControlServed{false}}},
        {"array redirected", R"(["served",{"interrupt":null},"2026-07-29T12:00:00Z",true])",
         ControlEvent{ControlVerb::interrupt, "2026-07-29T12:00:00Z", ControlServed{true}}},
        {"array refused", R"(["refused","interrupt","2026-07-29T12:00:00Z","not_running"])",
         ControlEvent{ControlVerb::interrupt, "2026-07-29T12:00:00Z", ControlRefused{ControlRefusal::not_running}}},
    };
    for (const auto& row : cases) {
        auto event = read_text(row.json, read_control_event);
        // A fatal failure returns from the test body, so the rows after a refused one are not run;
        // a mere mismatch in the next check lets the loop go on.
        ASSERT_TRUE(event) << row.name << ": " << event.error();
        EXPECT_EQ(*event, row.expected) << row.name;
    }

    auto served = read_text(R"(["served","interrupt","2026-07-29T12:00:00Z",true])", read_control_event);
    auto refused = read_text(R"(["refused","interrupt","2026-07-29T12:00:00Z","unsupported"])", read_control_event);
    ASSERT_TRUE(served && refused);
    // The accessor can be asked of either outcome: it passes on the flag of a served event and
    // answers false for a refused one, which carries a reason instead.
    EXPECT_TRUE(served->redirected());
    EXPECT_FALSE(refused->redirected());
}

}  // namespace
