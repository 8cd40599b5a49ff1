// Compiling a run's JSON Schema, finding the JSON value in an answer and
// asking again when it does not conform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/structured/schema_validator.hpp"
#include "domain/structured/structured_output.hpp"

namespace {

using tavrin_core::Json;
using namespace tavrin_core::domain::structured;

const char* person_schema = R"({
  "type": "object",
  "properties": {"name": {"type": "string"}, "age": {"type": "integer", "minimum": 0}},
  "required": ["name"]
})";

TEST(StructuredSchema, CompilesOrSaysWhy) {
    auto empty = compile_schema("{}");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->text, "{}");

    auto person = compile_schema(person_schema);
    ASSERT_TRUE(person) << person.error();
    EXPECT_EQ(person->text,
              R"({"type":"object","properties":{"name":{"type":"string"},"age":{"type":"integer","minimum":0}},"required":["name"]})");

    auto comma = compile_schema(R"({"type":"object",})");
    ASSERT_FALSE(comma);
    EXPECT_TRUE(comma.error().starts_with("schema is not valid JSON: ")) << comma.error();

    auto numeric_type = compile_schema(R"({"type":5})");
    ASSERT_FALSE(numeric_type);
    EXPECT_TRUE(numeric_type.error().starts_with("not a valid JSON Schema: "))
        << numeric_type.error();
}

struct CandidateCase {
    const char* name;
    bool flag;
    const char* answer;
    const char* output;
    std::optional<Json> expected;
};

TEST(StructuredCandidate, FindsTheValueInAnAnswer) {
    const CandidateCase cases[] = {
        {"blank answer", false, " \n ", "", std::nullopt},
        {"bare object", false, R"({"name":"a"})", "", Json::parse(R"({"name":"a"})")},
        {"fenced block with language word", false,
         "Here it is:\n```json\n{\"name\": \"b\"}\n```\nThanks.", "", Json::parse(R"({"name":"b"})")},
        {"words around an object", false, "Answer: {\"name\":\"c\"} hope it helps", "",
         Json::parse(R"({"name":"c"})")},
        {"only the first bracket is tried", false, "{not json} then {\"name\":\"d\"}", "",
         std::nullopt},
        {"flag takes structured_output", true, R"({"name":"from answer"})",
         R"({"type":"result","structured_output":[1,2]})", Json::parse("[1,2]")},
        {"flag with null structured_output", true, R"({"name":"e"})",
         R"({"structured_output":null})", Json::parse(R"({"name":"e"})")},
        {"flag with several output lines", true, R"({"name":"f"})",
         "{\"structured_output\":1}\n{\"x\":2}\n", Json::parse(R"({"name":"f"})")},
        {"flag unset ignores the output", false, R"({"name":"g"})", R"({"structured_output":1})",
         Json::parse(R"({"name":"g"})")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(candidate_value(c.flag, c.answer, c.output), c.expected) << c.name;
    }
}

TEST(StructuredExtract, ValidatesTheCandidate) {
    auto schema = compile_schema(person_schema);
    ASSERT_TRUE(schema);

    auto valid = extract(*schema, false, R"({"name":"a","age":3})", "");
    EXPECT_TRUE(valid.valid());

    auto nothing = extract(*schema, false, "no json here", "");
    EXPECT_FALSE(nothing.valid());
    EXPECT_EQ(nothing, (StructuredOutcome{{"no JSON value could be extracted from the response"},
                                          std::nullopt}));

    // Missing `name` and a negative `age`: two violations, the value kept.
    auto two = extract(*schema, false, R"({"age":-1})", "");
    EXPECT_FALSE(two.valid());
    EXPECT_EQ(two.value, Json::parse(R"({"age":-1})"));
    EXPECT_EQ(two.errors.size(), 2u) << ::testing::PrintToString(two.errors);

    // Violations inside a list are each reported once, not again by the list.
    auto schema_with_list = compile_schema(
        R"({"type":"object","properties":{"tags":{"type":"array","items":{"type":"string"}}}})");
    ASSERT_TRUE(schema_with_list);
    auto in_list = extract(*schema_with_list, false, R"({"tags":["a",2,3]})", "");
    EXPECT_EQ(in_list.errors.size(), 2u) << ::testing::PrintToString(in_list.errors);
}

// The library answers "invalid" without a message for a `false` schema and
// for a property name refused by `propertyNames`; that is still not
// conforming.
TEST(StructuredExtract, RejectionWithoutMessageDoesNotConform) {
    struct Case {
        const char* schema;
        const char* answer;
    };
    const Case cases[] = {
        {"false", "1"},
        {R"({"$ref":"#/definitions/no","definitions":{"no":false}})", R"({"a":1})"},
        {R"({"properties":{"a":false}})", R"({"a":1})"},
        {R"({"propertyNames":{"maxLength":3}})", R"({"foo":{},"foobar":{}})"},
        {R"({"propertyNames":false})", R"({"a":1})"},
    };
    for (const Case& c : cases) {
        auto schema = compile_schema(c.schema);
        ASSERT_TRUE(schema) << c.schema << ": " << schema.error();
        auto outcome = extract(*schema, false, c.answer, "");
        EXPECT_FALSE(outcome.valid()) << c.schema << " against " << c.answer;
        EXPECT_FALSE(outcome.errors.empty()) << c.schema << " against " << c.answer;
        EXPECT_EQ(outcome.value, Json::parse(c.answer)) << c.schema;
    }
    auto root_false = compile_schema("false");
    ASSERT_TRUE(root_false);
    EXPECT_EQ(extract(*root_false, false, "1", "").errors, std::vector<std::string>{std::string(not_conforming)});
    // The same schemas still accept what they allow.
    auto names = compile_schema(R"({"propertyNames":{"maxLength":3}})");
    ASSERT_TRUE(names);
    EXPECT_TRUE(extract(*names, false, R"({"foo":{}})", "").valid());
    auto no_names = compile_schema(R"({"propertyNames":false})");
    ASSERT_TRUE(no_names);
    EXPECT_TRUE(extract(*no_names, false, "{}", "").valid());
}

TEST(StructuredRetry, PromptIsExact) {
    std::vector<std::string> none;
    EXPECT_EQ(retry_prompt(R"({"type":"object"})", "  I think\n    the answer\tis 4  \n", none),
              "Your previous response did not conform to the required JSON Schema. Previous "
              "response: I think the answer is 4 -- Validation errors: (no JSON value could be "
              "extracted from the response). Respond again with ONLY a single JSON value that "
              "strictly conforms to this JSON Schema (no prose, no code fences): "
              R"({"type":"object"})");
    std::vector<std::string> two{"first", "second"};
    EXPECT_EQ(retry_prompt("{}", "x", two),
              "Your previous response did not conform to the required JSON Schema. Previous "
              "response: x -- Validation errors: first; second. Respond again with ONLY a single "
              "JSON value that strictly conforms to this JSON Schema (no prose, no code fences): {}");
}

}  // namespace
