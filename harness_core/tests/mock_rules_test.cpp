// The mock-rules file: what it may hold, each refusal's exact text, and the
// hook command and settings that wire the mock into a harness.
#include <gtest/gtest.h>

#include <string>

#include "harness_test_support.hpp"
#include "mock/hook_command.hpp"
#include "mock/mock_rules.hpp"
#include "json/parse.hpp"

namespace {

using namespace tavrin_core::mock;

const std::string fixtures = std::string(FIXTURES_DIR) + "/mock/";

TEST(MockRules, ReadsEveryMatcherAndActionForm)
{
    // The checks below go by position, so the order of the five rules in the fixture matters:
    // adding one in the middle shifts the rest.
    const auto rules = load_rules(harness_test::read_bytes(fixtures + "every_matcher.json"));
    ASSERT_TRUE(rules) << rules.error();
    ASSERT_EQ(rules->rules.size(), 5u);

    const MockRule& deny = rules->rules[0];
    EXPECT_EQ(deny.match.tool, "Bash");
    EXPECT_EQ(deny.match.input.at("command").contains, "rm -rf");
    EXPECT_EQ(deny.action, (Action{Action::Deny{"no deleting"}}));

    const MockRule& rewrite = rules->rules[1];
    EXPECT_EQ(rewrite.match.tool_regex, "^(Write|Edit)$");
    // The three members are equals, contains and regex. An empty `equals` that is present differs
    // from an absent one, and the C++ literal stands for the pattern `\.env$`.
    EXPECT_EQ(rewrite.match.input.at("file_path"), (StringPredicate{"", std::nullopt, "\\.env$"}));
    EXPECT_EQ(rewrite.action.name(), "rewrite");
    // `std::get` throws if the action is of another kind, so a wrong variant fails the test here
    // and is never read as a rewrite.
    const auto& substituted = std::get<Action::Rewrite>(rewrite.action.kind);
    // Compared as parsed JSON and not as text, so the layout of the fixture file has no effect.
    EXPECT_EQ(substituted.input, *platform::json::parse(R"({"file_path":"/dev/null"})"));
    EXPECT_EQ(substituted.message, "kept secrets out");

    const MockRule& stub = rules->rules[2];
    // A substring and a pattern for the same event are both kept; neither replaces the other.
    EXPECT_EQ(stub.match.event_contains, "PreToolUse");
    EXPECT_EQ(stub.match.event_regex, "Pre.*Use");
    // The exit code is signed, so a negative one has to survive reading unchanged.
    EXPECT_EQ(stub.action, (Action{Action::Stub{"ok", -1}}));

    // The array forms, with optional members left off the end.
    EXPECT_EQ(rules->rules[3].match.input.at("url").contains, "example");
    EXPECT_EQ(rules->rules[3].action, (Action{Action::Stub{"fetched", 0}}));
    EXPECT_EQ(rules->rules[4].match.tool, "Read");
    // No message is `nullopt`, which stays distinct from a message that is present but empty.
    EXPECT_EQ(std::get<Action::Rewrite>(rules->rules[4].action.kind).message, std::nullopt);
}

TEST(MockRules, AcceptedEdges)
{
    // A null `tool` counts as absent, which is fine as long as another matcher is there. Empty
    // strings are accepted for messages, for stub output and for `equals`, which then asks for an
    // exactly empty value. In the last row the key `a` appears twice and the later one wins: the
    // empty `contains` would be refused by itself, but it has been replaced before the checks run.
    const char* accepted[] = {
        R"({"rules":[]})",
        "{\"rules\":[]} \n\t\r",
        R"({"rules":[{"match":{"tool":null,"tool_regex":"x"},"action":{"deny":{"message":""}}}]})",
        R"({"rules":[{"match":{"input":{"a":{"equals":""}}},"action":{"stub":{"output":""}}}]})",
        R"({"rules":[{"match":{"tool":"a"},"action":{"rewrite":{"input":{},"message":null}}}]})",
        R"({"rules":[{"match":{"input":{"a":{"contains":""},"a":{"equals":"x"}}},"action":{"deny":{"message":"m"}}}]})",
    };
    for (const char* text : accepted) {
        const auto rules = load_rules(text);
        // The text and the reason are printed on failure, since the loop gives no other hint of
        // which row it was. `error()` is read only when there is no value.
        EXPECT_TRUE(rules) << text << "\n" << (rules ? "" : rules.error());
    }
}

// Rules are numbered from 0; the first problem of the first faulty rule is
// the only one reported.
TEST(MockRules, Refusals)
{
    // Wraps a match and an action into a complete document with one rule. The match begins at
    // column 20, so with the 12 characters of `{"tool":"a"}` the action begins at column 42. That
    // is how the expected columns come about: in `{"deny":{}}` the inner closing brace is at 42 +
    // 9 = 51, where the missing `message` is noticed. Changing a space in this text moves the
    // columns of all rows built with it.
    const auto rule = [](const std::string& match, const std::string& action = R"({"deny":{"message":"m"}})") {
        return R"({"rules":[{"match":)" + match + R"(,"action":)" + action + "}]}";
    };
    // The message is compared as a whole, so a change of wording or position shows up as a
    // failure.
    struct Case {
        std::string text;
        std::string message;
    };
    // Reading errors carry a line and column; checking starts only after the whole document has
    // been read, so its errors name the rule and the field instead. Empty matchers are reported
    // before invalid patterns: with an empty `event_regex` and a `tool_regex` of `(`, the empty
    // one is named. Patterns on the tool and event come before `input`, whose keys are taken in
    // sorted order, so `a` is reported although `b` is written first. The match is checked before
    // the action. `tool` is plain text, so `(` is a valid value there and only the rewrite input
    // is refused.
    const Case cases[] = {
        // Reading.
        {"{}", "missing field `rules` at line 1 column 2"},
        {R"({"rules":[],"rules":[]})", "duplicate field `rules` at line 1 column 19"},
        {R"({"rules":[], "extra":1})", "unknown field `extra`, expected `rules` at line 1 column 20"},
        {R"({"rules":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
        {R"({"rules":[{"match":{"tool":"a"},"action":{"deny":{"message":"m"}},"why":1}]})",
         "unknown field `why`, expected `match` or `action` at line 1 column 71"},
        {rule(R"({"tool":"a","input":{"x":{"equal":"y"}}})"),
         "unknown field `equal`, expected one of `equals`, `contains`, `regex` at line 1 column 52"},
        {rule(R"({"tool":"a","input":null})"), "invalid type: null, expected a map at line 1 column 43"},
        {rule(R"({"tool":"a"})", R"("deny")"),
         "invalid type: unit variant, expected struct variant at line 1 column 47"},
        {rule(R"({"tool":"a"})", R"("allow")"),
         "unknown variant `allow`, expected one of `deny`, `rewrite`, `stub` at line 1 column 48"},
        {rule(R"({"tool":"a"})", R"({"allow":{}})"),
         "unknown variant `allow`, expected one of `deny`, `rewrite`, `stub` at line 1 column 49"},
        {rule(R"({"tool":"a"})", R"({"deny":{}})"), "missing field `message` at line 1 column 51"},
        {rule(R"({"tool":"a"})", R"({"deny":{"message":null}})"),
         "invalid type: null, expected a string at line 1 column 64"},
        {rule(R"({"tool":"a"})", R"({"deny":{"message":"m"},"stub":{"output":"o"}})"),
         "expected value at line 1 column 71"},
        {rule(R"({"tool":"a"})", "7"), "expected value at line 1 column 41"},
        {rule(R"({"tool":"a"})", R"({"deny":[]})"),
         "invalid length 0, expected struct variant Action::Deny with 1 element at line 1 column 51"},
        {rule(R"({"tool":"a"})", R"({"deny":"m"})"),
         "invalid type: string \"m\", expected struct variant Action::Deny at line 1 column 52"},
        {rule(R"({"tool":"a"})", R"({"rewrite":{"message":"m"}})"), "missing field `input` at line 1 column 67"},
        {rule(R"({"tool":"a"})", R"({"stub":{"output":null}})"),
         "invalid type: null, expected a string at line 1 column 63"},
        {rule(R"({"tool":"a"})", R"({"stub":{"output":"o","exit_code":2147483648}})"),
         "invalid value: integer `2147483648`, expected i32 at line 1 column 85"},
        {rule(R"({"tool":"a"})", R"({"stub":{"output":"o","exit_code":null}})"),
         "invalid type: null, expected i32 at line 1 column 79"},
        {R"({"rules":[]} x)", "trailing characters at line 1 column 14"},
        {R"({"rules":[)", "EOF while parsing a list at line 1 column 10"},
        {R"({"rules":[{"match":{"tool":"a"},"action":{"deny":{"message":"m"}}}], "rules")",
         "duplicate field `rules` at line 1 column 76"},

        // Checking, in the order the checks run.
        {rule(R"({})"),
         "rule 0: `match` needs at least one of `tool`, `tool_regex`, `event_contains`, `event_regex`, or `input`"},
        {rule(R"({"input":{}})"),
         "rule 0: `match` needs at least one of `tool`, `tool_regex`, `event_contains`, `event_regex`, or `input`"},
        {rule(R"({"tool":"","tool_regex":"("})"),
         "rule 0: empty `match.tool` is not allowed (it would match everything)"},
        {rule(R"({"event_regex":"","tool_regex":"("})"),
         "rule 0: empty `match.event_regex` is not allowed (it would match everything)"},
        {rule(R"({"tool_regex":"(","event_regex":"["})"),
         "rule 0: invalid `match.tool_regex` regex: missing ): ("},
        {rule(R"({"event_regex":"[","input":{"a":{}}})"),
         "rule 0: invalid `match.event_regex` regex: missing ]: ["},
        {rule(R"({"input":{"b":{"regex":"("},"a":{}}})"),
         "rule 0: `match.input.a` needs one of `equals`/`contains`/`regex`"},
        {rule(R"({"input":{"a":{"equals":"x","contains":""}}})"),
         "rule 0: empty `contains`/`regex` in `match.input.a` is not allowed (it would match everything)"},
        {rule(R"({"input":{"a":{"regex":""}}})"),
         "rule 0: empty `contains`/`regex` in `match.input.a` is not allowed (it would match everything)"},
        {rule(R"({"input":{"a":{"regex":"a{2,1}"}}})"),
         "rule 0: invalid `match.input.a.regex` regex: invalid repetition size: {2,1}"},
        {rule(R"({"tool":"x"})", R"({"rewrite":{"input":[1]}})"),
         "rule 0: `rewrite.input` must be a JSON object (the substituted tool arguments)"},
        {rule(R"({"tool":"("})", R"({"rewrite":{"input":null}})"),
         "rule 0: `rewrite.input` must be a JSON object (the substituted tool arguments)"},
        {rule(R"({"tool":""})", R"({"rewrite":{"input":"s"}})"),
         "rule 0: empty `match.tool` is not allowed (it would match everything)"},
        {R"({"rules":[{"match":{"tool":"a"},"action":{"deny":{"message":"m"}}},)"
         R"({"match":{},"action":{"deny":{"message":"m"}}},{"match":{"tool":""},"action":{"deny":{"message":"m"}}}]})",
         "rule 1: `match` needs at least one of `tool`, `tool_regex`, `event_contains`, `event_regex`, or `input`"},
    };
    for (const Case& c : cases) {
        // A document accepted by mistake becomes the text `(accepted)`, so the failure shows it
        // plainly and `error()` is never called on a result that holds a value.
        const auto rules = load_rules(c.text);
        EXPECT_EQ(rules ? std::string("(accepted)") : rules.error(), c.message) << c.text;
    }
}

TEST(MockRules, NestingLimit)
{
    // Builds a document that is valid apart from its depth: the brackets are balanced, so only the
    // nesting limit can refuse it.
    const auto nested = [](int depth) {
        // The rewrite input sits at depth 6 of the document.
        return R"({"rules":[{"match":{"tool":"a"},"action":{"rewrite":{"input":{"x":)" + std::string(depth, '[') +
               std::string(depth, ']') + "}}}}]}";
    };
    // The arrays come below the input object, so 121 of them make 6 + 121 = 127 levels, the
    // deepest accepted. One more makes 128 and is refused. The pair pins the limit from both
    // sides.
    EXPECT_TRUE(load_rules(nested(121)));
    const auto refused = load_rules(nested(122));
    ASSERT_FALSE(refused);
    // Only the start is compared; the column where the reader gives up is left open.
    EXPECT_TRUE(refused.error().starts_with("recursion limit exceeded at line 1 column")) << refused.error();
}

TEST(MockHook, CommandAndSettings)
{
    // An option without a value is left out together with its flag, and no empty argument takes
    // its place.
    EXPECT_EQ(hook_command("/opt/tavrin", "claude-code", std::nullopt, std::nullopt), "/opt/tavrin mock claude-code");
    EXPECT_EQ(hook_command("/opt/tavrin", "codex", "/p/rules.json", "/p/spy.jsonl"),
              "/opt/tavrin mock codex --rules /p/rules.json --spy-file /p/spy.jsonl");
    // The spy file does not depend on the rules file, so each can be given without the other. When
    // both are there, the rules come first.
    EXPECT_EQ(hook_command("/opt/tavrin", "codex", std::nullopt, "/p/spy.jsonl"),
              "/opt/tavrin mock codex --spy-file /p/spy.jsonl");
    // The command holds double quotes, which have to be escaped inside the JSON string or the
    // settings would not parse. The result is compared as text, so the order of members and the
    // lack of spaces are fixed too.
    EXPECT_EQ(hook_settings_json("/opt/t mock \"q\""),
              R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"/opt/t mock \"q\""}]}]}})");
}

}  // namespace
