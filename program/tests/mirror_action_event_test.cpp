/*
 * Checks how an action event is read from JSON by comparing the value, or the exact refusal text,
 * with a literal. One route reads straight from the text with ActionEvent::read. The other, in
 * content_outcome, lets read_tagged set the event aside first and then passes it to
 * action_event_from_content. The routes differ on repeated members and on the wording for an array
 * that is too long, so a change to one must not be copied blindly to the other.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/tagged.hpp"
#include "json/text_source.hpp"
#include "mirror_support.hpp"
#include "tavrin/report/action_event.hpp"
#include "tavrin/report/enumerations.hpp"
#include "tavrin/report/execution_telemetry.hpp"

namespace {

using namespace quorvel::tavrin::report;
using mirror_test::Case;
using mirror_test::expect_outcomes;
using mirror_test::read_text;

// In these rows `ok` stands for a successful read. A number's type follows from how it is written,
// not from its value: `1e3` is whole, yet it counts as floating point 1000.0 and is refused for
// `index`. A negative integer has the right type and is refused as a wrong value instead.
// Undeclared members are skipped whatever they hold.
TEST(MirrorActionEvent, RefusalsName)
{
    // The message names the full count of 11 even though ten elements are accepted. Only the last
    // element may be left out; the tenth must be there, if only as null.
    const std::string short_text = "struct ActionEvent with 11 elements";
    expect_outcomes<ActionEvent>(
        {
            {"kind and index only", R"({"kind":"tool_call","index":0})", "ok"},
            {"empty object", "{}", "missing field `kind`"},
            {"index only", R"({"index":3})", "missing field `kind`"},
            {"kind only", R"({"kind":"text"})", "missing field `index`"},
            {"null kind", R"({"kind":null,"index":0})", "invalid type: null, expected a string"},
            {"negative index", R"({"kind":"t","index":-1})", "invalid value: integer `-1`, expected usize"},
            {"fractional index", R"({"kind":"t","index":2.5})", "invalid type: floating point `2.5`, expected usize"},
            {"exponent index", R"({"kind":"t","index":1e3})", "invalid type: floating point `1000.0`, expected usize"},
            {"string index", R"({"kind":"t","index":"1"})", "invalid type: string \"1\", expected usize"},
            {"negative duration", R"({"kind":"t","index":0,"duration_ms":-5})",
             "invalid value: integer `-5`, expected u128"},
            {"fractional duration", R"({"kind":"t","index":0,"duration_ms":1.5})",
             "invalid type: floating point `1.5`, expected u128"},
            {"numeric name", R"({"kind":"t","index":0,"name":5})", "invalid type: integer `5`, expected a string"},
            {"any started_at text", R"({"kind":"t","index":0,"started_at":"yesterday"})", "ok"},
            {"status empty object", R"({"kind":"t","index":0,"status":{}})",
             "invalid value: map, expected map with a single key"},
            {"undeclared member", R"({"kind":"t","index":0,"extra":{"x":[1,2]}})", "ok"},
            // The first wrong member in the object's order wins over a missing one.
            {"first wrong member wins", R"({"name":1,"index":"x"})", "invalid type: integer `1`, expected a string"},
            {"string event", R"("text")", "invalid type: string \"text\", expected struct ActionEvent"},
            {"ten elements", R"(["text",null,null,null,0,null,null,null,null,null])", "ok"},
            {"nine elements", R"(["text",null,null,null,0,null,null,null,null])", "invalid length 9, expected " + short_text},
            {"empty array", "[]", "invalid length 0, expected " + short_text},
            {"twelve elements", R"(["text",null,null,null,0,null,null,null,null,null,null,null])",
             "invalid length 12, expected fewer elements in array"},
        },
        &ActionEvent::read);
}

TEST(MirrorActionEvent, MembersKeepWhatWasGiven)
{
    // The duration is 2^64 - 1, so a reader that went through a signed 64-bit integer or a double
    // would change it. The status is given in its single-member object form and must read as the
    // plain name would.
    auto event = read_text(R"({"kind":"tool_call","index":7,"name":"Read","input":{"b":1,"a":2},
        "output":"done","tool_call_id":"c1","started_at":"s","finished_at":"f","duration_ms":18446744073709551615,
        "status":{"failed":null},"timing_source":"stdout_observed"})",
                           &ActionEvent::read);
    ASSERT_TRUE(event) << event.error();
    EXPECT_EQ(event->kind, "tool_call");
    EXPECT_EQ(event->index, 7u);
    EXPECT_EQ(event->name, "Read");
    ASSERT_TRUE(event->input);
    EXPECT_EQ(event->input->dump(), R"({"b":1,"a":2})");  // member order kept
    EXPECT_EQ(event->output, "done");
    EXPECT_EQ(event->tool_call_id, "c1");
    EXPECT_EQ(event->started_at, "s");
    EXPECT_EQ(event->finished_at, "f");
    EXPECT_EQ(event->duration_ms, static_cast<Millis>(18446744073709551615ull));
    EXPECT_EQ(event->status, ToolCallStatus::failed);
    EXPECT_EQ(event->timing_source, TimingSource::stdout_observed);

    // A null optional member reads as absent, so the result equals an event built from `kind` and
    // `index` alone.
    auto bare = read_text(R"({"kind":"text","index":0,"input":null,"name":null})", &ActionEvent::read);
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(*bare, (ActionEvent{.kind = "text", .index = 0}));

    // Unlike null, `false` is a value and must arrive as a present input. Testing its truth
    // instead of its presence would lose it.
    auto falsy = read_text(R"({"kind":"text","index":0,"input":false})", &ActionEvent::read);
    ASSERT_TRUE(falsy) << falsy.error();
    EXPECT_EQ(falsy->input, platform::json::Value(false));

    // The eleven-element array with a null last element equals the ten-element one.
    auto ten = read_text(R"(["text",null,null,null,0,null,null,null,1234,null])", &ActionEvent::read);
    auto eleven = read_text(R"(["text",null,null,null,0,null,null,null,1234,null,null])", &ActionEvent::read);
    ASSERT_TRUE(ten && eleven);
    EXPECT_EQ(*ten, *eleven);
    // The duration sits at position 8, the ninth element, in both arrays.
    EXPECT_EQ(ten->duration_ms, static_cast<Millis>(1234));
    EXPECT_FALSE(ten->timing_source);
}

// Reading from text, a later member overwrites an earlier one: `a` is stored first and `b`
// replaces it. The buffered route below refuses the same text.
TEST(MirrorActionEvent, RepeatedMemberTakesItsLastValueFromAParsedValue)
{
    auto event = read_text(R"({"kind":"a","index":0,"kind":"b"})", &ActionEvent::read);
    ASSERT_TRUE(event) << event.error();
    EXPECT_EQ(event->kind, "b");
}

// Unwraps two layers in order: the outer result tells whether the read succeeded, and only then
// may the optional inside it be asked whether there is a list at all.
std::string list_outcome(std::string_view text)
{
    auto list = read_text(text, read_action_event_list);
    if (!list) {
        return list.error();
    }
    return *list ? "list of " + std::to_string((*list)->size()) : "none";
}

// A null gives no list while `[]` gives a list of size 0. Object and array forms may be mixed in
// one list, and a single bad element refuses the whole list with that element's own message.
TEST(MirrorActionEvent, ListOfAResult)
{
    const std::vector<Case> cases = {
        {"null", "null", "none"},
        {"empty array", "[]", "list of 0"},
        {"two events", R"([{"kind":"a","index":0},["b",null,null,null,1,null,null,null,null,null]])", "list of 2"},
        {"object", "{}", "invalid type: map, expected a sequence"},
        {"second lacks index", R"([{"kind":"a","index":0},{"kind":"b"}])", "missing field `index`"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(list_outcome(row.json), row.expected) << row.name;
    }
}

// Reads `event_text` as a journal record's reader would: the record's text
// is scanned for its tag first, and the event read from what was held back.
std::string content_outcome(std::string_view event_text)
{
    // The event becomes the second element after the tag, so `5` gives `["action",5]`. It is
    // pasted in unescaped and must be valid JSON by itself.
    const std::string record = R"(["action",)" + std::string(event_text) + "]";
    platform::json::TextSource in(record);
    auto tagged = platform::json::read_tagged(in, "type", "a record");
    if (!tagged) {
        return "tag: " + tagged.error().message();
    }
    // With the tag taken out, the event is the first item of the content. It is moved from there,
    // so it must not be read again through `tagged`.
    auto event = action_event_from_content(std::move(tagged->content[0]));
    return event ? "kind " + event->kind : event.error().message();
}

// The buffer holds both copies of a repeated member, so the second `kind` is seen and refused.
// Twelve elements are reported against the expected 11, where the text route only asks for fewer.
TEST(MirrorActionEvent, BufferedContentKeepsRepeatsAndCountsSurplus)
{
    const std::vector<Case> cases = {
        {"object", R"({"kind":"a","index":0})", "kind a"},
        {"repeated kind", R"({"kind":"a","index":0,"kind":"b"})", "duplicate field `kind`"},
        {"ten elements", R"(["t",null,null,null,0,null,null,null,null,null])", "kind t"},
        {"twelve elements", R"(["t",null,null,null,0,null,null,null,null,null,null,null])",
         "invalid length 12, expected 11 elements in sequence"},
        // An element's own refusal is found before the surplus is counted.
        {"twelve with a bad element", R"(["t",null,null,null,-1,null,null,null,null,null,null,null])",
         "invalid value: integer `-1`, expected usize"},
        {"nine elements", R"(["t",null,null,null,0,null,null,null,null])",
         "invalid length 9, expected struct ActionEvent with 11 elements"},
        {"number", "5", "invalid type: integer `5`, expected struct ActionEvent"},
        {"status named twice in its object", R"({"kind":"t","index":0,"status":{"failed":null,"failed":null}})",
         "invalid value: map, expected map with a single key"},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(content_outcome(row.json), row.expected) << row.name;
    }
}

}  // namespace
