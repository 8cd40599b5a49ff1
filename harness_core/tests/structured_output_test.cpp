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

// Of the two properties only `name` is required, so `{"age":-1}` breaks two rules at once, the
// missing name and the minimum of 0, while `{"name":"a","age":3}` breaks none. The line breaks and
// blanks matter too: the compile test compares this text with its compact form.
const char* person_schema = R"({
  "type": "object",
  "properties": {"name": {"type": "string"}, "age": {"type": "integer", "minimum": 0}},
  "required": ["name"]
})";

// A result either holds the compiled schema, whose `text` is the schema written out again, or an
// error whose prefix tells which stage refused it: JSON parsing or the schema check.
TEST(StructuredSchema, CompilesOrSaysWhy) {
    auto empty = compile_schema("{}");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->text, "{}");

    auto person = compile_schema(person_schema);
    ASSERT_TRUE(person) << person.error();
    // The text is compact but keeps the key order of the source. `type` stands before `properties`
    // and `name` before `age`, so a JSON type that sorts its keys would fail here.
    EXPECT_EQ(person->text,
              R"({"type":"object","properties":{"name":{"type":"string"},"age":{"type":"integer","minimum":0}},"required":["name"]})");

    // The trailing comma stops the JSON parser before any schema rule is looked at. Just the
    // prefix is compared, so the parser's own detail after it is free to change.
    auto comma = compile_schema(R"({"type":"object",})");
    ASSERT_FALSE(comma);
    EXPECT_TRUE(comma.error().starts_with("schema is not valid JSON: ")) << comma.error();

    // This is well-formed JSON, but `type` has to be a string or a list of strings, so it gets
    // past the parser and is refused at the second stage.
    auto numeric_type = compile_schema(R"({"type":5})");
    ASSERT_FALSE(numeric_type);
    EXPECT_TRUE(numeric_type.error().starts_with("not a valid JSON Schema: "))
        << numeric_type.error();
}

// One call of candidate_value. `flag` decides whether `output` is consulted before `answer`, and
// `expected` is nullopt where no value is to be found, which is not the same as a JSON null.
struct CandidateCase {
    const char* name;
    bool flag;
    const char* answer;
    const char* output;
    std::optional<Json> expected;
};

TEST(StructuredCandidate, FindsTheValueInAnAnswer) {
    // With the flag set, a usable `structured_output` wins over the answer: `[1,2]` is taken
    // although the answer holds an object. A null there, or output of more than one JSON line,
    // falls back to the answer instead of failing. In plain text the search starts at the first
    // bracket and does not move on to a later one, so `{not json}` hides the valid object behind
    // it.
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
    // The row's name is printed on a mismatch, since the rows share one assertion and the values
    // alone would not tell which failed.
    for (const auto& c : cases) {
        EXPECT_EQ(candidate_value(c.flag, c.answer, c.output), c.expected) << c.name;
    }
}

// Extraction joins two steps: find the candidate in the answer, then check it against the schema.
// The outcome tells apart "nothing found" (no value) from "found but wrong" (value and errors).
TEST(StructuredExtract, ValidatesTheCandidate) {
    auto schema = compile_schema(person_schema);
    ASSERT_TRUE(schema);

    auto valid = extract(*schema, false, R"({"name":"a","age":3})", "");
    EXPECT_TRUE(valid.valid());

    auto nothing = extract(*schema, false, "no json here", "");
    EXPECT_FALSE(nothing.valid());
    // The outcome is compared as a whole: exactly one error and no value. The same sentence
    // appears in the retry prompt when its error list is empty.
    EXPECT_EQ(nothing, (StructuredOutcome{{"no JSON value could be extracted from the response"},
                                          std::nullopt}));

    // Missing `name` and a negative `age`: two violations, the value kept.
    auto two = extract(*schema, false, R"({"age":-1})", "");
    EXPECT_FALSE(two.valid());
    // The value is kept although it is invalid, so a caller can still see what was answered.
    EXPECT_EQ(two.value, Json::parse(R"({"age":-1})"));
    EXPECT_EQ(two.errors.size(), 2u) << ::testing::PrintToString(two.errors);

    // Violations inside a list are each reported once, not again by the list.
    auto schema_with_list = compile_schema(
        R"({"type":"object","properties":{"tags":{"type":"array","items":{"type":"string"}}}})");
    ASSERT_TRUE(schema_with_list);
    // The items at index 1 and 2 are numbers where strings are required, which makes two errors. A
    // third would mean that the list had added one of its own for its failed items.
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
    // The rejection sits at the root, behind a reference, under a property and in `propertyNames`,
    // so that each route is covered. In the fourth row `foo` fits the limit of 3 characters
    // exactly and `foobar` with 6 does not, so a single bad name has to be enough.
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
        // An invalid outcome must also carry an error, because a silent rejection would leave
        // nothing to tell the model when it is asked again.
        EXPECT_FALSE(outcome.errors.empty()) << c.schema << " against " << c.answer;
        EXPECT_EQ(outcome.value, Json::parse(c.answer)) << c.schema;
    }
    auto root_false = compile_schema("false");
    ASSERT_TRUE(root_false);
    // Where the library gives no message, the fixed text `not_conforming` takes its place, and it
    // appears once.
    EXPECT_EQ(extract(*root_false, false, "1", "").errors, std::vector<std::string>{std::string(not_conforming)});
    // The same schemas still accept what they allow.
    auto names = compile_schema(R"({"propertyNames":{"maxLength":3}})");
    ASSERT_TRUE(names);
    EXPECT_TRUE(extract(*names, false, R"({"foo":{}})", "").valid());
    // `propertyNames: false` refuses whatever name it meets, so the empty object, which has no
    // names to check, is the one object that passes.
    auto no_names = compile_schema(R"({"propertyNames":false})");
    ASSERT_TRUE(no_names);
    EXPECT_TRUE(extract(*no_names, false, "{}", "").valid());
}

// References are followed inside the schema only; those that lead nowhere
// refuse the schema when used, and none of them may crash compilation.
TEST(StructuredSchema, ReferencesAreFollowedOrRefused) {
    // Builds a straight line of references: the root points to d0, d0 to d1 and so on to d5000,
    // which is the integer schema. That is why 7 conforms to the finished chain and "seven" does
    // not.
    std::string chain = R"({"$ref":"#/definitions/d0","definitions":{)";
    // The chain is long so that following it with one nested call per link would go thousands of
    // calls deep.
    constexpr int links = 5000;
    for (int i = 0; i < links; ++i) {
        chain += "\"d" + std::to_string(i) + "\":{\"$ref\":\"#/definitions/d" + std::to_string(i + 1) + "\"},";
    }
    // The last link has no comma after it, and its three closing braces end d5000, `definitions`
    // and the root in that order.
    chain += "\"d" + std::to_string(links) + "\":{\"type\":\"integer\"}}}";

    // A row is one of two kinds. With an error text the schema must be refused with exactly that
    // text, and both answers stay null; with an empty one it must compile, and both answers have
    // to be given.
    struct Case {
        const char* name;
        std::string schema;
        const char* error;  // empty: compiles
        const char* conforming = nullptr;
        const char* not_conforming_answer = nullptr;
    };
    // A cycle is refused when the schema in use runs into it, so the unused one compiles.
    // Recursion through a property is no cycle, because each step goes one level deeper into the
    // answer and ends with it. In the draft-04 row, `id` makes `n` a base of its own:
    // `#/definitions/n` inside it is looked up from `n`, which gives the missing
    // `#/definitions/n/definitions/n`.
    const Case cases[] = {
        {"root reference to itself", R"({"$ref":"#"})",
         "not a valid JSON Schema: references lead to each other in a cycle and never reach a schema: # -> #"},
        {"two definitions referring to each other",
         R"({"properties":{"x":{"$ref":"#/definitions/a"}},"definitions":{"a":{"$ref":"#/definitions/b"},"b":{"$ref":"#/definitions/a"}}})",
         "not a valid JSON Schema: references lead to each other in a cycle and never reach a schema: "
         "#/definitions/a -> #/definitions/b -> #/definitions/a"},
        {"unused cycle", R"({"definitions":{"a":{"$ref":"#/definitions/a"}},"type":"integer"})", "", "1", "\"a\""},
        {"root identifier beside a relative root reference", R"({"$id":"http://example.com/a.json","$ref":"b.json"})",
         "not a valid JSON Schema: $ref \"b.json\" at # refers to b.json, a document outside this schema; remote "
         "references are not fetched"},
        {"remote document", R"({"properties":{"a":{"$ref":"http://example.com/x.json#/definitions/y"}}})",
         "not a valid JSON Schema: $ref \"http://example.com/x.json#/definitions/y\" at #/properties/a refers to "
         "http://example.com/x.json, a document outside this schema; remote references are not fetched"},
        {"pointer to nothing", R"({"items":{"$ref":"#/definitions/missing"}})",
         "not a valid JSON Schema: $ref \"#/definitions/missing\" at #/items refers to nothing: there is no "
         "#/definitions/missing"},
        {"recursion through a property", R"({"type":"object","properties":{"child":{"$ref":"#"}},"additionalProperties":false})",
         "", R"({"child":{"child":{}}})", R"({"child":{"other":1}})"},
        {"recursion through identifiers",
         R"({"$id":"http://example.com/root.json","properties":{"top":{"$ref":"node.json"}},"definitions":{"n":{"$id":"node.json","type":"object","properties":{"c":{"$ref":"node.json"}}}}})",
         "", R"({"top":{"c":{"c":{}}}})", R"({"top":{"c":{"c":1}}})"},
        {"identifier relative to an identified schema",
         R"({"$schema":"http://json-schema.org/draft-04/schema#","properties":{"top":{"$ref":"#/definitions/n"}},"definitions":{"n":{"id":"x","properties":{"c":{"$ref":"#/definitions/n"}}}}})",
         "not a valid JSON Schema: $ref \"#/definitions/n\" at #/definitions/n/properties/c refers to nothing: "
         "there is no #/definitions/n/definitions/n"},
        {"standard meta-schema", R"({"$ref":"http://json-schema.org/draft-07/schema#"})", "", R"({"minLength":1})",
         R"({"minLength":-1})"},
        {"long chain of references", chain, "", "7", "\"seven\""},
    };
    for (const Case& c : cases) {
        auto schema = compile_schema(c.schema);
        if (*c.error != '\0') {
            ASSERT_FALSE(schema) << c.name;
            EXPECT_EQ(schema.error(), c.error) << c.name;
            // Refused rows stop here, as there is no compiled schema to use and their answers are
            // null pointers.
            continue;
        }
        ASSERT_TRUE(schema) << c.name << ": " << schema.error();
        EXPECT_TRUE(extract(*schema, false, c.conforming, "").valid()) << c.name;
        EXPECT_FALSE(extract(*schema, false, c.not_conforming_answer, "").valid()) << c.name;
    }
}

// `pattern`, `patternProperties` and `format` meet answer text of any
// length: checked in linear time, without recursion per character.
TEST(StructuredExtract, LongTextsAreCheckedWithoutRecursion) {
    // At 100,000 characters, a matcher that nests one call per character would risk running out of
    // stack.
    const std::string xs(100'000, 'x');
    const std::string digits(100'000, '7');
    // For `(a*)*b` a backtracking matcher tries the ways of splitting the run of `a` before it
    // gives up on the missing `b`. Their number doubles with each letter, so 46 letters are
    // already far too many, while a linear matcher needs one pass.
    const std::string as(46, 'a');
    struct Case {
        const char* name;
        std::string schema;
        std::string answer;
        std::vector<std::string> errors;  // empty: conforms
    };
    // In the failing rows a single `y` follows the 100,000 `x`, so `^x+$` fails at the very end
    // and the whole text has to be read. The property name rows run the same pattern over a key
    // instead of a value, and the long name must come back complete in the error.
    const Case cases[] = {
        {"pattern, matching", R"({"pattern":"^x+$"})", "\"" + xs + "\"", {}},
        {"pattern, not matching", R"({"pattern":"^x+$"})", "\"" + xs + "y\"",
         {"<root>: Failed to match regex specified by 'pattern' constraint."}},
        {"pattern that backtracks exponentially elsewhere", R"({"pattern":"(a*)*b"})", "\"" + as + "\"",
         {"<root>: Failed to match regex specified by 'pattern' constraint."}},
        {"date of many digits", R"({"format":"date"})", "\"" + digits + "\"", {"<root>: String should be a valid date"}},
        {"date with a long year", R"({"format":"date"})", "\"" + digits + "-02-29\"", {}},
        {"date-time of many digits", R"({"format":"date-time"})", "\"" + digits + "\"",
         {"<root>: String should be a valid date-time"}},
        {"long property name, pattern property", R"({"patternProperties":{"^x+$":{"type":"integer"}},"additionalProperties":false})",
         "{\"" + xs + "\":1}", {}},
        {"long property name, additional", R"({"patternProperties":{"^x+$":{"type":"integer"}},"additionalProperties":false})",
         "{\"" + xs + "y\":1}",
         {"<root>: Object contains a property that could not be validated using 'properties' or "
          "'additionalProperties' constraints: '" + xs + "y'."}},
        {"long property name, propertyNames pattern", R"({"propertyNames":{"pattern":"^x+$"}})", "{\"" + xs + "\":1}", {}},
    };
    for (const Case& c : cases) {
        auto schema = compile_schema(c.schema);
        ASSERT_TRUE(schema) << c.name << ": " << schema.error();
        auto outcome = extract(*schema, false, c.answer, "");
        // Checked first so that an answer which could not be extracted is not mistaken for one
        // that failed its pattern or format.
        ASSERT_TRUE(outcome.value) << c.name;
        EXPECT_EQ(outcome.errors, c.errors) << c.name;
    }
}

// Patterns are RE2 ones: the JavaScript spellings JSON Schema uses for the
// same thing are read, anything RE2 cannot express refuses the schema.
TEST(StructuredSchema, PatternsAreReadAsRe2) {
    struct Matching {
        const char* pattern;  // as JSON text
        const char* answer;
        bool conforms;
    };
    // The `(?<` of a named group is accepted, but inside a class it must stay three plain
    // characters: were it rewritten to `(?P<` there, "P" would match `^[(?<]+$`. In the `u0041`
    // row the backslash is itself escaped, so the pattern means a backslash followed by `u0041`
    // and not the letter A. Matching goes by code point, so `.` takes the two UTF-8 bytes of
    // U+00E9 as one, and it is unanchored: `a+` is found inside "xxaxx".
    const Matching matching[] = {
        {R"("^\u00e9+$")", "\"\u00e9\u00e9\"", true},
        {R"("^\u00e9+$")", "\"e\"", false},
        {R"("^\ud83d\ude00$")", "\"\U0001F600\"", true},
        {R"("^(?<word>[a-z]+)$")", "\"abc\"", true},
        {R"("^[(?<]+$")", "\"(?<\"", true},
        {R"("^[(?<]+$")", "\"P\"", false},
        {R"("\\\\u0041")", "\"\\\\u0041\"", true},
        {R"("^.$")", "\"\u00e9\"", true},
        {R"("a+")", "\"xxaxx\"", true},
        {R"("^[0-9]{3}-[0-9]{4}$")", "\"555-1234\"", true},
        {R"("^[0-9]{3}-[0-9]{4}$")", "\"(888)555-1234\"", false},
    };
    for (const Matching& m : matching) {
        // The pattern already carries its JSON quotes and escapes, so it is spliced in as it
        // stands and the JSON parser decodes it, surrogate pairs included.
        std::string text = std::string(R"({"pattern":)") + m.pattern + "}";
        auto schema = compile_schema(text);
        ASSERT_TRUE(schema) << text << ": " << schema.error();
        EXPECT_EQ(extract(*schema, false, m.answer, "").valid(), m.conforms) << text << " against " << m.answer;
    }

    struct Refused {
        const char* schema;
        const char* error;
    };
    // Look-ahead, back-reference and stacked repetition have no RE2 form. The last row shows that
    // patterns are checked even in a definition nobody refers to, unlike reference cycles, which
    // are tolerated while unused. The error names the place as a pointer into the schema.
    const Refused refused[] = {
        {R"({"properties":{"a":{"pattern":"(?=a)b"}}})",
         "not a valid JSON Schema: the pattern \"(?=a)b\" at #/properties/a/pattern cannot be used: invalid perl "
         "operator: (?="},
        {R"({"patternProperties":{"(a)\\1":{}}})",
         "not a valid JSON Schema: the pattern \"(a)\\1\" at #/patternProperties/(a)\\1 cannot be used: invalid "
         "escape sequence: \\1"},
        {R"({"definitions":{"unused":{"pattern":"a{1000}{1000}"}}})",
         "not a valid JSON Schema: the pattern \"a{1000}{1000}\" at #/definitions/unused/pattern cannot be used: "
         "bad repetition operator: {1000}{1000}"},
    };
    for (const Refused& r : refused) {
        auto schema = compile_schema(r.schema);
        ASSERT_FALSE(schema) << r.schema;
        EXPECT_EQ(schema.error(), r.error);
    }
}

// A format speaks of strings only.
TEST(StructuredExtract, FormatsLeaveOtherValuesAlone) {
    auto schema = compile_schema(R"({"format":"date"})");
    ASSERT_TRUE(schema);
    // The first five answers are not strings and pass whatever they hold. The last is a string and
    // a real date, as 2024 is a leap year.
    for (const char* answer : {"5", "null", "[]", R"({"a":1})", "true", R"("2024-02-29")"}) {
        auto outcome = extract(*schema, false, answer, "");
        EXPECT_TRUE(outcome.valid()) << answer << ": " << ::testing::PrintToString(outcome.errors);
    }
    // In turn: a day past the end of February, a day past the end of April, a month above 12, and
    // numbers without their full count of digits.
    for (const char* answer : {R"("2024-02-30")", R"("2024-04-31")", R"("2024-13-01")", R"("24-1-1")"}) {
        EXPECT_EQ(extract(*schema, false, answer, "").errors,
                  std::vector<std::string>{"<root>: String should be a valid date"})
            << answer;
    }
    auto time = compile_schema(R"({"format":"time"})");
    ASSERT_TRUE(time);
    // A fraction and a numeric offset are both accepted. Below, `|` where the sign of the offset
    // belongs and an hour of 24 are refused.
    EXPECT_TRUE(extract(*time, false, R"("16:52:45.5+02:00")", "").valid());
    EXPECT_FALSE(extract(*time, false, R"("16:52:45|02:00")", "").valid());
    EXPECT_FALSE(extract(*time, false, R"("24:00:00Z")", "").valid());
}

TEST(StructuredRetry, PromptIsExact) {
    std::vector<std::string> none;
    // Each run of blanks, tabs and line ends in the previous answer becomes one blank and the ends
    // are trimmed, which keeps the prompt on one line. With no errors given, the text for a
    // missing value is used in parentheses.
    EXPECT_EQ(retry_prompt(R"({"type":"object"})", "  I think\n    the answer\tis 4  \n", none),
              "Your previous response did not conform to the required JSON Schema. Previous "
              "response: I think the answer is 4 -- Validation errors: (no JSON value could be "
              "extracted from the response). Respond again with ONLY a single JSON value that "
              "strictly conforms to this JSON Schema (no prose, no code fences): "
              R"({"type":"object"})");
    // Several errors are joined with "; " in the order given.
    std::vector<std::string> two{"first", "second"};
    EXPECT_EQ(retry_prompt("{}", "x", two),
              "Your previous response did not conform to the required JSON Schema. Previous "
              "response: x -- Validation errors: first; second. Respond again with ONLY a single "
              "JSON value that strictly conforms to this JSON Schema (no prose, no code fences): {}");
}

}  // namespace
