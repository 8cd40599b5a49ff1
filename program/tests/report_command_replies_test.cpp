/*
 * Pins how command replies are turned from JSON text into payload records, in the object form and
 * in the positional array form. Every test calls a static `deserialize`, which yields either the
 * record or a `ReplyError` whose message ends in a line and column. Refusals are gathered in one
 * table, where `refusal` extracts the message and the position is cut off before comparing; a
 * separate test covers the line number. The remaining tests take one payload type at a time and
 * check defaults, the difference between empty and absent, and what is kept from nested values.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "report/readers/command_replies.hpp"

using namespace quorvel::report;

namespace {

// `nested_arrays(2)` gives `[[]]`, so the innermost array is empty and the text is valid JSON at
// every depth of 1 or more. The depth must not be negative, because the cast would turn -1 into
// the largest `size_t`.
std::string nested_arrays(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// The read's refusal; a read that was wrongly accepted gives a marker that
// fails its row, instead of reaching for an error that is not there.
template <class T>
std::string refusal(const std::expected<T, ReplyError>& read)
{
    // The marker contains no ` at line `, so a read that was accepted fails both checks in the
    // loop of `Failures`.
    return read ? std::string("(read accepted)") : read.error().message;
}

}  // namespace

TEST(SupervisorPayloadReader, ObjectAndArrayForms)
{
    struct Row {
        const char* name;
        std::string text;
        bool completion;
        std::optional<std::string> message;
        std::string reason;
        std::optional<Usage> usage;
    };
    const Row rows[] = {
        {"only completion", R"({"completion":true})", true, std::nullopt, "", std::nullopt},
        {"one-element array", "[true]", true, std::nullopt, "", std::nullopt},
        {"null message is absent", R"({"completion":false,"message":null,"reason":"r"})", false,
         std::nullopt, "r", std::nullopt},
        {"full array", R"([false,"next",  "why",{"input_tokens":3}])", false, "next", "why",
         Usage{.input_tokens = 3}},
        {"unlisted members skipped, twice", R"({"x":1,"completion":true,"x":[{"y":null}]})", true,
         std::nullopt, "", std::nullopt},
        {"surrounding whitespace", " \t\r\n{\"completion\":true}\n\r\t ", true, std::nullopt, "",
         std::nullopt},
        {"escaped key", R"({"compl\u0065tion":true})", true, std::nullopt, "", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto read = SupervisorPayload::deserialize(row.text);
        // Stops the test before `read->` is used on a refusal, which would be undefined behaviour.
        // The streamed part is evaluated only on failure, so `error()` is not called on a
        // successful read.
        ASSERT_TRUE(read.has_value()) << row.name << ": " << read.error().message;
        EXPECT_EQ(read->completion, row.completion) << row.name;
        EXPECT_EQ(read->message, row.message) << row.name;
        EXPECT_EQ(read->reason, row.reason) << row.name;
        EXPECT_EQ(read->usage, row.usage) << row.name;
    }
}

TEST(CommandReplyReaders, Failures)
{
    struct Row {
        const char* name;
        std::string message;
        std::string expected;
    };
    // The messages are computed while the table is built, and `expected` leaves out the position.
    // Extra elements are `trailing characters`, while too few give `invalid length`. A null counts
    // as an occurrence of `message`, so a second one is a duplicate. Text must be valid UTF-8 even
    // in a key that would be skipped: `\xc3` opens a two-byte character, but `\x28` cannot
    // continue one. A judge value that is neither number nor boolean gets one common message,
    // whatever its type. Tool event `input` is kept, so its nesting is limited.
    const Row rows[] = {
        {"empty object", refusal(SupervisorPayload::deserialize("{}")),
         "missing field `completion`"},
        {"empty array", refusal(SupervisorPayload::deserialize("[]")),
         "invalid length 0, expected struct SupervisorPayload with 4 elements"},
        {"duplicate, values differ",
         refusal(SupervisorPayload::deserialize(R"({"completion":true,"completion":false})")),
         "duplicate field `completion`"},
        {"duplicate after null",
         refusal(SupervisorPayload::deserialize(R"({"completion":true,"message":null,"message":"m"})")),
         "duplicate field `message`"},
        {"required member null",
         refusal(SupervisorPayload::deserialize(R"({"completion":null})")),
         "invalid type: null, expected a boolean"},
        {"null reason",
         refusal(SupervisorPayload::deserialize(R"({"completion":true,"reason":null})")),
         "invalid type: null, expected a string"},
        {"five elements", refusal(SupervisorPayload::deserialize(R"([true,null,"",null,1])")),
         "trailing characters"},
        {"bare number", refusal(JudgePayload::deserialize("7")),
         "invalid type: integer `7`, expected struct JudgePayload"},
        {"bare string", refusal(UserPayload::deserialize(R"("hi")")),
         "invalid type: string \"hi\", expected struct UserPayload"},
        {"user without message", refusal(UserPayload::deserialize(R"({"stop":true})")),
         "missing field `message`"},
        {"user stop as text", refusal(UserPayload::deserialize(R"({"message":"m","stop":"yes"})")),
         "invalid type: string \"yes\", expected a boolean"},
        {"respond events not a list",
         refusal(RespondPayload::deserialize(R"({"message":"m","events":{}})")),
         "invalid type: map, expected a sequence"},
        {"respond event not a record",
         refusal(RespondPayload::deserialize(R"({"message":"m","events":[true]})")),
         "invalid type: boolean `true`, expected struct ToolEvent"},
        {"tool event index null",
         refusal(RespondPayload::deserialize(R"({"message":"m","events":[{"kind":"k","index":null}]})")),
         "invalid type: null, expected usize"},
        {"tool event index negative",
         refusal(RespondPayload::deserialize(R"({"message":"m","events":[{"kind":"k","index":-1}]})")),
         "invalid value: integer `-1`, expected usize"},
        {"tool event without kind",
         refusal(RespondPayload::deserialize(R"({"message":"m","events":[{"index":1}]})")),
         "missing field `kind`"},
        {"judge value string", refusal(JudgePayload::deserialize(R"({"value":"yes"})")),
         "data did not match any variant of untagged enum JudgeValue"},
        {"judge value null", refusal(JudgePayload::deserialize(R"({"value":null})")),
         "data did not match any variant of untagged enum JudgeValue"},
        {"judge value array", refusal(JudgePayload::deserialize(R"({"value":[1]})")),
         "data did not match any variant of untagged enum JudgeValue"},
        {"judge without value", refusal(JudgePayload::deserialize(R"({"reason":"r"})")),
         "missing field `value`"},
        {"usage counter fractional",
         refusal(AssessmentPayload::deserialize(R"({"text":"t","usage":{"input_tokens":1.5}})")),
         "invalid type: floating point `1.5`, expected u64"},
        {"usage counter negative",
         refusal(AssessmentPayload::deserialize(R"({"text":"t","usage":{"output_tokens":-2}})")),
         "invalid value: integer `-2`, expected u64"},
        {"usage cost text",
         refusal(AssessmentPayload::deserialize(R"({"text":"t","usage":{"cost_usd":"1"}})")),
         "invalid type: string \"1\", expected f64"},
        {"usage not a record", refusal(AssessmentPayload::deserialize(R"({"text":"t","usage":5})")),
         "invalid type: integer `5`, expected struct Usage"},
        {"usage array too long",
         refusal(AssessmentPayload::deserialize(R"({"text":"t","usage":[1,2,3,4,5.0,6]})")),
         "trailing characters"},
        {"assessment empty array", refusal(AssessmentPayload::deserialize("[]")),
         "invalid length 0, expected struct AssessmentPayload with 2 elements"},
        {"verdict line null reason", refusal(VerdictLine::deserialize(R"({"value":1,"reason":null})")),
         "invalid type: null, expected a string"},
        {"verdict line empty array", refusal(VerdictLine::deserialize("[]")),
         "invalid length 0, expected struct VerdictLine with 2 elements"},
        {"current only session", refusal(Current::deserialize(R"({"session":"s"})")),
         "missing field `queue`"},
        {"current empty object", refusal(Current::deserialize("{}")), "missing field `session`"},
        {"current one element", refusal(Current::deserialize(R"(["s"])")),
         "invalid length 1, expected struct Current with 2 elements"},
        {"current three elements", refusal(Current::deserialize(R"(["s","q","x"])")),
         "trailing characters"},
        {"current bad utf-8", refusal(Current::deserialize("{\"session\":\"\xff\",\"queue\":\"q\"}")),
         "invalid unicode code point"},
        {"current key not utf-8", refusal(Current::deserialize("{\"s\xc3\x28\":1,\"session\":\"s\",\"queue\":\"q\"}")),
         "invalid unicode code point"},
        {"current is a number", refusal(Current::deserialize("1.5")),
         "invalid type: floating point `1.5`, expected struct Current"},
        {"trailing text", refusal(UserPayload::deserialize(R"({"message":"m"} x)")),
         "trailing characters"},
        {"empty text", refusal(UserPayload::deserialize("")), "EOF while parsing a value"},
        {"only whitespace", refusal(UserPayload::deserialize("  \n")), "EOF while parsing a value"},
        {"word starting with n", refusal(UserPayload::deserialize(R"({"message":"m","usage":nul})")),
         "expected ident"},
        {"not json", refusal(UserPayload::deserialize("?")), "expected value"},
        {"tool event input nested 200 deep",
         refusal(RespondPayload::deserialize(R"({"message":"m","events":[{"kind":"k","input":)"
                                             + nested_arrays(200) + "}]}")),
         "recursion limit exceeded"},
    };
    for (const auto& row : rows) {
        // With no position in the message, `at` is `npos` and `substr` returns the whole text.
        // That is why an `EXPECT` is enough here: the next comparison stays valid and shows the
        // full message.
        const auto at = row.message.find(" at line ");
        EXPECT_NE(at, std::string::npos) << row.name << ": " << row.message;
        EXPECT_EQ(row.message.substr(0, at), row.expected) << row.name;
    }
}

TEST(CommandReplyReaders, PositionOfTheFailure)
{
    // Line counted from 1, column in bytes within the line.
    const auto read = UserPayload::deserialize("{\"message\":\"m\",\n  \"stop\": 3}");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message.substr(0, read.error().message.find(" column ")),
              "invalid type: integer `3`, expected a boolean at line 2");
}

TEST(UserPayloadReader, Forms)
{
    // The skipped member mixes arrays and objects, so the reader must find its matching end to see
    // the closing brace of the payload. `stop` then falls back to false.
    const auto with_skipped = UserPayload::deserialize(
        R"({"message":"hello","extra":[[{"a":[1,{"b":[]}]}],{"c":{}}]})");
    ASSERT_TRUE(with_skipped.has_value()) << with_skipped.error().message;
    EXPECT_EQ(with_skipped->message, "hello");
    EXPECT_FALSE(with_skipped->stop);
    EXPECT_FALSE(with_skipped->usage.has_value());

    const auto array = UserPayload::deserialize(R"(["bye",true])");
    ASSERT_TRUE(array.has_value()) << array.error().message;
    EXPECT_EQ(array->message, "bye");
    EXPECT_TRUE(array->stop);
    EXPECT_FALSE(array->usage.has_value());

    // Values of members that are not read have no depth limit.
    const auto deep = UserPayload::deserialize(R"({"message":"m","x":)" + nested_arrays(200) + "}");
    // The same 200 levels are refused in a tool event's `input`, which is built into a value. Here
    // `x` is merely passed over.
    EXPECT_TRUE(deep.has_value()) << deep.error().message;
}

TEST(RespondPayloadReader, EventsPresentEmptyOrAbsent)
{
    const auto empty = RespondPayload::deserialize(R"({"message":"m","events":[]})");
    ASSERT_TRUE(empty.has_value()) << empty.error().message;
    ASSERT_TRUE(empty->events.has_value());
    EXPECT_TRUE(empty->events->empty());

    // Null means the same as leaving `events` out, while `[]` above yields a list that is present
    // but empty. Callers can tell the two apart, so a change must not merge them.
    const auto absent = RespondPayload::deserialize(R"({"message":"m","done":true,"events":null})");
    ASSERT_TRUE(absent.has_value()) << absent.error().message;
    EXPECT_TRUE(absent->done);
    EXPECT_FALSE(absent->events.has_value());

    // Object and array entries may stand in one list. In `["shell",null,null,null,7]` the fifth
    // position is `index`, the nulls leave name, input and output absent, and the missing sixth
    // leaves `tool_call_id` absent.
    const auto events = RespondPayload::deserialize(
        R"({"message":"m","events":[{"kind":"tool"},)"
        R"({"kind":"tool","name":"Edit","input":{"b":1,"a":[2.5,3]},"output":"ok","index":4,"tool_call_id":"c1"},)"
        R"(["shell",null,null,null,7]]})");
    ASSERT_TRUE(events.has_value()) << events.error().message;
    // Has to come before the indexing below, which does no bounds check of its own.
    ASSERT_EQ(events->events->size(), 3u);
    const ToolEvent& only_kind = (*events->events)[0];
    EXPECT_EQ(only_kind, ToolEvent{.kind = "tool"});
    const ToolEvent& full = (*events->events)[1];
    EXPECT_EQ(full.name, "Edit");
    ASSERT_TRUE(full.input.has_value());
    // Numbers keep their kind as well: 2.5 stays a fraction and 3 is not turned into 3.0.
    EXPECT_EQ(full.input->dump(), R"({"b":1,"a":[2.5,3]})");  // member order kept
    EXPECT_EQ(full.output, "ok");
    EXPECT_EQ(full.index, 4u);
    EXPECT_EQ(full.tool_call_id, "c1");
    // The extra parentheses keep the macro from splitting its arguments at the comma between the
    // braces. The comparison with a single initializer above needs none.
    EXPECT_EQ((*events->events)[2], (ToolEvent{.kind = "shell", .index = 7}));
}

TEST(JudgePayloadReader, ValueForms)
{
    struct Row {
        const char* name;
        std::string text;
        JudgeValue value;
    };
    // `JudgeValue::number` returns a wrapper that is dereferenced unchecked, so rows may use only
    // numbers it accepts; `boolean` returns the value directly. Integers and fractions both end up
    // as `double`: 7 equals 7.0 and -2e-1 equals -0.2. 18446744073709551615 rounds to 2^64 on both
    // sides, so that row shows the number is accepted, not that its digits are kept.
    const Row rows[] = {
        {"integer", R"({"value":7})", *JudgeValue::number(7.0)},
        {"fraction", R"({"value":7.5,"reason":"r"})", *JudgeValue::number(7.5)},
        {"negative exponent", R"([-2e-1])", *JudgeValue::number(-0.2)},
        {"large unsigned", R"([18446744073709551615])", *JudgeValue::number(18446744073709551615.0)},
        {"true", R"({"value":true})", JudgeValue::boolean(true)},
        {"false in array", R"([false,"no"])", JudgeValue::boolean(false)},
    };
    for (const auto& row : rows) {
        const auto read = JudgePayload::deserialize(row.text);
        ASSERT_TRUE(read.has_value()) << row.name << ": " << read.error().message;
        EXPECT_EQ(read->value, row.value) << row.name;
    }
}

TEST(AssessmentPayloadReader, UsageForms)
{
    const auto object = AssessmentPayload::deserialize(
        R"({"text":"t","usage":{"input_tokens":10,"cost_usd":2}})");
    ASSERT_TRUE(object.has_value()) << object.error().message;
    // The cost was written as the integer 2 and is widened to 2.0, whereas a fraction in a token
    // counter is refused.
    EXPECT_EQ(object->usage, (Usage{.input_tokens = 10, .cost_usd = 2.0}));

    // Two of the five positions are given, so 10 and 20 are the input and output counts and the
    // rest stay unset.
    const auto array = AssessmentPayload::deserialize(R"({"text":"t","usage":[10,20]})");
    ASSERT_TRUE(array.has_value()) << array.error().message;
    EXPECT_EQ(array->usage, (Usage{.input_tokens = 10, .output_tokens = 20}));

    // The sign of a cost is not checked, unlike the counters, where a negative number is refused.
    const auto negative_cost = AssessmentPayload::deserialize(R"(["t",{"cost_usd":-0.5}])");
    ASSERT_TRUE(negative_cost.has_value()) << negative_cost.error().message;
    EXPECT_EQ(negative_cost->usage, Usage{.cost_usd = -0.5});

    // An empty usage is accepted in either form, alone or inside either form of the payload, and
    // gives a record with nothing set.
    for (const char* text : {R"(["t",[]])", R"({"text":"t","usage":{}})"}) {
        const auto empty = AssessmentPayload::deserialize(text);
        ASSERT_TRUE(empty.has_value()) << text << ": " << empty.error().message;
        EXPECT_EQ(empty->usage, Usage{}) << text;
    }
}

TEST(VerdictLineReader, ValueIsUnchecked)
{
    // Null is kept as a JSON null instead of being treated as missing, so whoever uses the line
    // must check the value's type. A missing reason reads as empty, though an explicit null reason
    // is refused.
    const auto null_value = VerdictLine::deserialize(R"({"value":null})");
    ASSERT_TRUE(null_value.has_value()) << null_value.error().message;
    EXPECT_TRUE(null_value->value.is_null());
    EXPECT_EQ(null_value->reason, "");

    const auto text = VerdictLine::deserialize(R"(["maybe","unsure"])");
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(text->value, "maybe");
    EXPECT_EQ(text->reason, "unsure");
}

TEST(CurrentReader, BothForms)
{
    // The object puts `queue` first to show that names decide there. The array below has no names,
    // so `session` must come first and `queue` second.
    const auto object = Current::deserialize(R"({"queue":"q-1","session":"s","other":1})");
    ASSERT_TRUE(object.has_value()) << object.error().message;
    EXPECT_EQ(object->session, "s");
    EXPECT_EQ(object->queue, "q-1");

    const auto array = Current::deserialize(R"(["s","q-2"])");
    ASSERT_TRUE(array.has_value()) << array.error().message;
    EXPECT_EQ(array->queue, "q-2");
}
