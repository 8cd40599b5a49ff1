/*
 * Pins down how report records and their enumerations are read from JSON, both what is accepted
 * and the exact message of a refusal. Texts go through read_text with the reader under test, and
 * tables of rows go through expect_outcomes, where "ok" stands for a successful read. The first
 * test closes the loop by writing the read report out again and comparing bytes. The later ones go
 * from the whole report down to nested records, messages, tool events, verdicts and decisions, and
 * end with the single words of the enumerations. The messages expected here carry no line or
 * column.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/read.hpp"
#include "mirror_support.hpp"
#include "report/readers/record_enumerations.hpp"
#include "report/readers/reply_value_readers.hpp"
#include "report/readers/report_records.hpp"
#include "report/report_writer.hpp"

namespace {

using namespace quorvel::report;
using mirror_test::Case;
using mirror_test::expect_outcomes;
using mirror_test::read_text;

// Returns the file's bytes unchanged, since binary mode keeps line endings from being translated
// and the round trip compares byte for byte. A file that can't be opened raises no error here: the
// result is an empty string, and the caller has to check for that.
std::string report_fixture(const char* name)
{
    std::ifstream in(std::string(FIXTURES_DIR) + "/report/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A report read back and written again in the same layout gives the same
// bytes: every member the writer put there came back with its value.
TEST(ReportReader, WrittenReportsReadBackWhole)
{
    struct Row {
        const char* name;
        std::string text;
        Layout layout;
    };
    // The minimal rows are made by the writer itself from a default Report, so they follow the
    // writer when it changes. The full rows come from stored files and have to be updated by hand
    // when a member is added or the layout changes.
    const Row rows[] = {
        {"full, compact", report_fixture("full.compact.json"), Layout::compact},
        {"full, pretty", report_fixture("full.pretty.json"), Layout::pretty},
        {"minimal, compact", to_json(Report{}, Layout::compact), Layout::compact},
        {"minimal, pretty", to_json(Report{}, Layout::pretty), Layout::pretty},
    };
    for (const auto& row : rows) {
        // An empty text means that the fixture was not found or not readable. Stopping here names
        // that cause, where the reader would report a JSON error instead.
        ASSERT_FALSE(row.text.empty()) << row.name;
        auto report = read_text(row.text, read_report);
        ASSERT_TRUE(report) << row.name << ": " << report.error();
        EXPECT_EQ(to_json(*report, row.layout), row.text) << row.name;
    }
    // The two fixtures must describe the same report. A change to a value in one of them needs the
    // same change in the other, or this comparison fails although each file still passes its own
    // round trip.
    auto compact = read_text(report_fixture("full.compact.json"), read_report);
    auto pretty = read_text(report_fixture("full.pretty.json"), read_report);
    ASSERT_TRUE(compact && pretty);
    EXPECT_EQ(*compact, *pretty);
}

// Equality with a default Report fixes two things at once: the members left out take their default
// values, and the default schema version is 14, the number given in the text.
TEST(ReportReader, OnlyTheRequiredMembersLeaveEverythingElseAbsent)
{
    auto report = read_text(R"({"schema_version":14,"transcript":{"messages":[]}})", read_report);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(*report, Report{});
    EXPECT_FALSE(report->stopped_early);

    // The two-element array form reads the same, and so does an object with
    // members no record has.
    EXPECT_EQ(read_text(R"([14,[[]]])", read_report), *report);
    // The member with the capital S holds a string, which would be refused as a version. The text
    // still reads, so names are matched by exact case and a near miss counts as an unknown member.
    EXPECT_EQ(read_text(R"({"extra":{"deep":[[1]]},"schema_version":14,"Schema_version":"x",)"
                        R"("transcript":{"messages":[]},"other":1})",
                        read_report),
              *report);
}

TEST(ReportReader, ReportMembers)
{
    const std::string transcript = R"("transcript":{"messages":[]})";
    // The members text has to begin with a comma, because it is placed straight after the
    // transcript. An empty text gives the smallest valid report.
    const auto with = [&](const std::string& members) { return "{\"schema_version\":14," + transcript + members + "}"; };
    // The version is checked for type and range but not for its value, so 0 and 99 both pass.
    // 4294967296 is one more than the largest u32 and is an invalid value, while 14.0 is an
    // invalid type even though it is a whole number. A wrong value in a member that is present is
    // reported before a required member that is absent, as the row with transcript 5 shows. In
    // array form the fifteenth place takes a boolean, so null is refused there, and a sixteenth
    // element is refused for its count.
    expect_outcomes<Report>(
        {
            {"schema version 99", R"({"schema_version":99,)" + transcript + "}", "ok"},
            {"schema version 0", R"({"schema_version":0,)" + transcript + "}", "ok"},
            {"schema version -1", R"({"schema_version":-1,)" + transcript + "}",
             "invalid value: integer `-1`, expected u32"},
            {"schema version 2^32", R"({"schema_version":4294967296,)" + transcript + "}",
             "invalid value: integer `4294967296`, expected u32"},
            {"schema version 14.0", R"({"schema_version":14.0,)" + transcript + "}",
             "invalid type: floating point `14.0`, expected u32"},
            {"neither required member", "{}", "missing field `schema_version`"},
            {"no transcript", R"({"schema_version":14})", "missing field `transcript`"},
            {"transcript a number, version absent", R"({"transcript":5})",
             "invalid type: integer `5`, expected struct Transcript"},
            {"capitalised version", R"({"Schema_version":14,)" + transcript + "}", "missing field `schema_version`"},
            {"control null", with(R"(,"control":null)"), "ok"},
            {"control a string", with(R"(,"control":"s")"), "invalid type: string \"s\", expected struct ControlAddress"},
            {"control lacks cwd", with(R"(,"control":{"session":"s","session_dir":"d"})"), "missing field `cwd`"},
            {"verdicts null", with(R"(,"verdicts":null)"), "invalid type: null, expected a sequence"},
            {"verdicts an object", with(R"(,"verdicts":{})"), "invalid type: map, expected a sequence"},
            {"stopped_early null", with(R"(,"stopped_early":null)"), "invalid type: null, expected a boolean"},
            {"usage null", with(R"(,"usage":null)"), "ok"},
            {"usage a string", with(R"(,"usage":"u")"), "invalid type: string \"u\", expected struct Usage"},
            {"telemetry null", with(R"(,"telemetry":null)"), "ok"},
            {"assessment empty", with(R"(,"assessment":"")"), "ok"},
            {"assessment a number", with(R"(,"assessment":1)"), "invalid type: integer `1`, expected a string"},
            {"a number", "7", "invalid type: integer `7`, expected struct Report"},
            {"empty array", "[]", "invalid length 0, expected struct Report with 15 elements"},
            {"fifteen elements, last null",
             R"([14,[[]],[],null,null,null,[],null,null,[],null,null,null,null,null])",
             "invalid type: null, expected a boolean"},
            {"sixteen elements", R"([14,[[]],[],null,null,null,[],null,null,[],null,null,null,null,true,1])",
             "invalid length 16, expected fewer elements in array"},
        },
        read_report);

    // An outcome of "ok" does not show what was stored, so the text is read once more to see that
    // an empty assessment comes back as an empty string.
    auto empty = read_text(with(R"(,"assessment":"")"), read_report);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->assessment, "");
}

// A refused value deep inside is reported as it was refused: no element
// number, member name or path is added.
TEST(ReportReader, NestedRecords)
{
    // Unlike the helper in the test above, this one supplies the comma itself, so the members text
    // must start directly with a name.
    const auto in_report = [](const std::string& members) {
        return R"({"schema_version":14,"transcript":{"messages":[]},)" + members + "}";
    };
    const std::string verdict = R"({"criterion":"c","kind":"boolean","verdict":{"value":true}})";
    // The first row puts two good verdicts before the bad one, and the message is still the bare
    // missing field, with no hint that the third element failed. A process pid is read as u32 and
    // a turn as usize, which is why -1 gives a different expected type in the two records.
    expect_outcomes<Report>(
        {
            {"third verdict lacks criterion",
             in_report(R"("verdicts":[)" + verdict + "," + verdict + R"(,{"kind":"boolean","verdict":{"value":1}}])"),
             "missing field `criterion`"},
            {"verdict kind capitalised",
             in_report(R"("verdicts":[{"criterion":"c","kind":"Boolean","verdict":{"value":true}}])"),
             "unknown variant `Boolean`, expected `boolean` or `numeric`"},
            {"process pid -1", in_report(R"("processes":[{"role":"agent","op":"o","program":"p","pid":-1}])"),
             "invalid value: integer `-1`, expected u32"},
            {"second process a number",
             in_report(R"("processes":[{"role":"agent","op":"o","program":"p","pid":1},5])"),
             "invalid type: integer `5`, expected struct SpawnedProcess"},
            {"judged turn 1.5", in_report(R"("judge_decisions":[{"turn":1.5,"decisions":[]}])"),
             "invalid type: floating point `1.5`, expected usize"},
            {"judged turn -1", in_report(R"("judge_decisions":[{"turn":-1,"decisions":[]}])"),
             "invalid value: integer `-1`, expected usize"},
            {"judged turn without decisions", in_report(R"("judge_decisions":[{"turn":1}])"),
             "missing field `decisions`"},
        },
        read_report);

    // A name the text repeats takes its last value: the parsed object holds
    // one member.
    auto turn = read_text(R"({"turn":1,"decisions":[],"turn":2})", read_judged_turn);
    ASSERT_TRUE(turn) << turn.error();
    EXPECT_EQ(turn->turn, 2u);
}

TEST(ReportReader, MessagesAndToolEvents)
{
    // In array form the elements stand in member order, and members with a default may be left off
    // the end. Two elements are enough for a message because events may be absent, but one is too
    // few because content is required. The count in the refusal, 3, includes the optional member.
    // Leaving events out is accepted, while writing it as null is not.
    expect_outcomes<Message>(
        {
            {"role null", R"({"role":null,"content":"c"})", "invalid type: null, expected string or map"},
            {"role capitalised", R"({"role":"Assistant","content":"c"})",
             "unknown variant `Assistant`, expected one of `user`, `assistant`, `system`"},
            {"no content", R"({"role":"user"})", "missing field `content`"},
            {"events null", R"({"role":"user","content":"c","events":null})",
             "invalid type: null, expected a sequence"},
            {"array form without events", R"(["system","c"])", "ok"},
            {"array form of one", R"(["system"])", "invalid length 1, expected struct Message with 3 elements"},
        },
        read_message);
    // A tool event's index may be left out but may not be null, in object form or in array form.
    // In the row with four nulls, the refusal therefore comes from the index and not from the
    // nulls that stand before it.
    expect_outcomes<ToolEvent>(
        {
            {"kind only", R"({"kind":"k"})", "ok"},
            {"index 1.5", R"({"kind":"k","index":1.5})", "invalid type: floating point `1.5`, expected usize"},
            {"index null", R"({"kind":"k","index":null})", "invalid type: null, expected usize"},
            {"kind then four nulls", R"(["k",null,null,null,null])", "invalid type: null, expected usize"},
            {"kind only, as array", R"(["k"])", "ok"},
        },
        read_tool_event);

    struct InputRow {
        const char* name;
        const char* input;
    };
    // The input is kept as a JSON value and must dump to the same compact text. The object row
    // lists b before a, so it also fails if members get sorted on the way. A new row has to be
    // written without spaces to match the dump.
    for (const InputRow& row : {InputRow{"object", R"({"b":1,"a":2})"}, InputRow{"array", "[1,[2]]"},
                                InputRow{"string", R"("s")"}, InputRow{"number", "5"}, InputRow{"false", "false"},
                                InputRow{"empty object", "{}"}}) {
        auto event = read_text(std::string(R"({"kind":"k","input":)") + row.input + "}", read_tool_event);
        ASSERT_TRUE(event) << row.name;
        // This asks whether an input is present, not whether it is true: the row whose input is
        // false must pass it too. The check also guards the dereference below.
        ASSERT_TRUE(event->input) << row.name;
        EXPECT_EQ(event->input->dump(), row.input) << row.name;
    }
    // A null input is the same as no input at all. It does not come back as a present value that
    // holds null.
    auto none = read_text(R"({"kind":"k","input":null})", read_tool_event);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, ToolEvent{.kind = "k"});

    // Array forms nest: a transcript of one array-form message.
    auto report = read_text(R"([14,[[["assistant","hi"]]]])", read_report);
    // From the outside in, the brackets are the report, the transcript, its list of messages and
    // one message. The report's second element is thus [[["assistant","hi"]]], a transcript whose
    // single member is a list of one message.
    ASSERT_TRUE(report) << report.error();
    ASSERT_EQ(report->transcript.messages.size(), 1u);
    EXPECT_EQ(report->transcript.messages[0], (Message{.role = Role::assistant, .content = "hi"}));
}

TEST(ReportReader, VerdictsAndDecisions)
{
    // A verdict's value may be a boolean or a number, and it is told apart by its JSON type alone.
    // When neither fits, the refusal does not say what was found, so null and the string "7" give
    // the same message. A missing value is reported separately, as a missing field.
    expect_outcomes<JudgeVerdict>(
        {
            {"value only", R"({"value":true})", "ok"},
            {"reason null", R"({"value":true,"reason":null})", "invalid type: null, expected a string"},
            {"no value", R"({"reason":"r"})", "missing field `value`"},
            {"value null", R"({"value":null})", "data did not match any variant of untagged enum JudgeValue"},
            {"value a string", R"({"value":"7"})", "data did not match any variant of untagged enum JudgeValue"},
            {"array of true", "[true]", "ok"},
            {"array of null", "[null]", "data did not match any variant of untagged enum JudgeValue"},
        },
        read_judge_verdict);
    // The integer 7 is held as the number 7.0 and must not turn into a boolean. The reason left
    // out of the text reads as an empty string, although a null reason is refused above.
    auto seven = read_text(R"({"value":7})", read_judge_verdict);
    ASSERT_TRUE(seven);
    EXPECT_FALSE(seven->value.is_boolean());
    EXPECT_EQ(seven->value.as_number(), 7.0);
    EXPECT_EQ(seven->reason, "");

    const std::string head = R"("judge":"j","kind":"k","decision":"done","reason":"r")";
    // A decision may be a plain word or an object with one key, where the key is the word and its
    // value must be null. An object with no key and one with two keys give the same message. The
    // array row stops after the four required members, so labels and posture can be left off the
    // end.
    expect_outcomes<JudgeDecision>(
        {
            {"labels null", "{" + head + R"(,"labels":null})", "invalid type: null, expected a map"},
            {"label a number", "{" + head + R"(,"labels":{"a":"x","b":1}})", "invalid type: integer `1`, expected a string"},
            {"decision as single-key map", R"({"judge":"j","kind":"k","decision":{"done":null},"reason":"r"})", "ok"},
            {"decision map holding 1", R"({"judge":"j","kind":"k","decision":{"done":1},"reason":"r"})",
             "invalid type: integer `1`, expected unit"},
            {"decision empty map", R"({"judge":"j","kind":"k","decision":{},"reason":"r"})",
             "invalid value: map, expected map with a single key"},
            {"decision map of two", R"({"judge":"j","kind":"k","decision":{"done":null,"error":null},"reason":"r"})",
             "invalid value: map, expected map with a single key"},
            {"posture lacks source", "{" + head + R"(,"posture":{"mode":"m","config_files":[]}})",
             "missing field `source`"},
            {"array of four", R"(["j","k","error","r"])", "ok"},
        },
        read_judge_decision);
    // The text gives b before a, yet the first entry is a: labels are iterated in key order, not
    // in the order written.
    auto labelled = read_text("{" + head + R"(,"labels":{"b":"2","a":"1"}})", read_judge_decision);
    ASSERT_TRUE(labelled);
    ASSERT_EQ(labelled->labels.size(), 2u);
    EXPECT_EQ(labelled->labels.begin()->first, "a");
}

// Every variant reads back from the word the writers give it.
TEST(RecordEnumerations, EveryWordReadsBackAsItsVariant)
{
    // E appears only in the return type, so it can't be deduced from the arguments, and the calls
    // below have to name it through operator(). The word is put between quotes without escaping,
    // which is enough as long as it holds no quote or backslash.
    const auto read_word = []<class E>(std::string_view word, auto read) -> std::expected<E, std::string> {
        return read_text<E>("\"" + std::string(word) + "\"", read);
    };
    // These lists are written by hand. A new enumerator is not covered until it is added here, and
    // nothing in the loop would notice that it is absent. Roles and decisions go through two
    // readers each, and both must understand the same words.
    for (Role role : {Role::user, Role::assistant, Role::system}) {
        EXPECT_EQ(read_word.operator()<Role>(word(role), read_role), role) << word(role);
        EXPECT_EQ(read_word.operator()<Role>(word(role), read_role_content), role) << word(role);
    }
    for (JudgeKind kind : {JudgeKind::boolean, JudgeKind::numeric}) {
        EXPECT_EQ(read_word.operator()<JudgeKind>(word(kind), read_judge_kind), kind);
    }
    for (Decision decision :
         {Decision::done, Decision::continue_, Decision::no_instruction, Decision::unparseable, Decision::error}) {
        EXPECT_EQ(read_word.operator()<Decision>(word(decision), read_decision), decision) << word(decision);
        EXPECT_EQ(read_word.operator()<Decision>(word(decision), read_decision_content), decision);
    }
    for (TelemetryRole role : {TelemetryRole::agent, TelemetryRole::judge}) {
        EXPECT_EQ(read_word.operator()<TelemetryRole>(word(role), read_telemetry_role), role);
    }
    using quorvel::provider::ProviderErrorKind;
    // The loop counts from 0 up to the value of other, so it relies on the kinds being numbered
    // without gaps and on other being the last one. A kind declared after it would be left
    // untested without a failure.
    for (int i = 0; i <= static_cast<int>(ProviderErrorKind::other); ++i) {
        const auto kind = static_cast<ProviderErrorKind>(i);
        const auto name = quorvel::provider::provider_error_kind_name(kind);
        EXPECT_EQ(read_word.operator()<ProviderErrorKind>(name, read_provider_error_kind), kind) << name;
    }
}

TEST(RecordEnumerations, Refusals)
{
    // The key of a single-key object is judged before the value it holds. In the row with agnt the
    // 5 would be refused as well, but the unknown variant is what gets reported.
    expect_outcomes<TelemetryRole>(
        {
            {"judges", R"("judges")", "unknown variant `judges`, expected `agent` or `judge`"},
            {"single key", R"({"judge":null})", "ok"},
            {"single key holding {}", R"({"judge":{}})", "invalid type: map, expected unit"},
            {"unknown single key", R"({"agnt":5})", "unknown variant `agnt`, expected `agent` or `judge`"},
            {"two keys", R"({"agent":null,"judge":null})", "invalid value: map, expected map with a single key"},
            {"a number", "5", "invalid type: integer `5`, expected string or map"},
            {"null", "null", "invalid type: null, expected string or map"},
        },
        read_telemetry_role);
    expect_outcomes<JudgeKind>({{"empty word", R"("")", "unknown variant ``, expected `boolean` or `numeric`"}},
                               read_judge_kind);
    // With three or more variants the message says "expected one of" and lists them, while two
    // variants are joined by "or". The list follows a fixed order, so adding or moving a kind
    // changes the expected text.
    expect_outcomes<quorvel::provider::ProviderErrorKind>(
        {
            {"rate_limit", R"("rate_limit")", "ok"},
            {"rate-limit", R"("rate-limit")",
             "unknown variant `rate-limit`, expected one of `auth`, `rate_limit`, `model_not_found`, `quota`, "
             "`overloaded`, `timeout`, `cancelled`, `spawn`, `protocol`, `other`"},
        },
        read_provider_error_kind);
    expect_outcomes<Decision>(
        {{"Done", R"("Done")",
          "unknown variant `Done`, expected one of `done`, `continue`, `no_instruction`, `unparseable`, `error`"}},
        read_decision);
    // Held-back members of an observation may also give the unit as `{}`.
    expect_outcomes<Role>({{"user holding {}", R"({"user":{}})", "ok"}}, read_role_content);
    // The same text is refused by the plain reader, which takes null alone as the unit. Swapping
    // the two readers would change which records are accepted even though both agree on plain
    // words.
    expect_outcomes<Role>({{"user holding {}", R"({"user":{}})", "invalid type: map, expected unit"}}, read_role);
}

}  // namespace
