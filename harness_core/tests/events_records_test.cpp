// Writing and reading the action-event, usage and enumeration records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "domain/events/action_event.hpp"
#include "domain/events/status.hpp"
#include "domain/signals/failure_kind.hpp"
#include "domain/usage/usage.hpp"

namespace {

using tavrin_core::Json;
using tavrin_core::domain::events::ActionEvent;
using tavrin_core::domain::events::TimingSource;
using tavrin_core::domain::events::ToolCallStatus;
using tavrin_core::domain::usage::Usage;

std::string written(const ActionEvent& event) {
    // Starting from an empty string matters because the serializers write into a string the caller
    // owns; the result then holds this one record and nothing else.
    std::string out;
    event.serialize(out);
    return out;
}

std::string written(const Usage& usage) {
    std::string out;
    usage.serialize(out);
    return out;
}

// Absent optional members are written as null so that a reader finds the same keys in each record.
// The timing source is the exception: its key is left out altogether when there is no value.
TEST(ActionEventRecord, WritesEveryMemberButAnAbsentTimingSource) {
    ActionEvent bare{.kind = "message", .index = 3};
    // The adjacent literals join into one text without spaces or line breaks, so member order and
    // compact layout are both part of what is checked.
    EXPECT_EQ(written(bare),
              R"({"kind":"message","name":null,"input":null,"output":null,"index":3,)"
              R"("tool_call_id":null,"started_at":null,"finished_at":null,"duration_ms":null,)"
              R"("status":null})");

    // Millis must hold more than 64 bits: the duration is 18446744073709551615 * 10 =
    // 184467440737095516150. The cast comes before the multiplication, because a product taken in
    // uint64_t would wrap. The input lists z before a to show that members are not sorted, and the
    // output holds a real tab and real quotes that the writer has to escape.
    ActionEvent full{.kind = "tool_call",
                     .name = "Bash",
                     .input = Json::parse(R"({"z":1,"a":"x\ny"})"),
                     .output = "tab\there \"q\"",
                     .index = 0,
                     .tool_call_id = "c1",
                     .started_at = "2026-01-01T00:00:00.000Z",
                     .finished_at = "2026-01-01T00:00:01.500Z",
                     .duration_ms = static_cast<tavrin_core::domain::usage::Millis>(
                                        std::numeric_limits<std::uint64_t>::max()) *
                                    10,
                     .status = ToolCallStatus::failed,
                     .timing_source = TimingSource::stdout_observed};
    // With a value present, timing_source appears as the last member, after status.
    EXPECT_EQ(written(full),
              R"({"kind":"tool_call","name":"Bash","input":{"z":1,"a":"x\ny"},)"
              R"("output":"tab\there \"q\"","index":0,"tool_call_id":"c1",)"
              R"("started_at":"2026-01-01T00:00:00.000Z","finished_at":"2026-01-01T00:00:01.500Z",)"
              R"("duration_ms":184467440737095516150,"status":"failed",)"
              R"("timing_source":"stdout_observed"})");
}

TEST(ActionEventRecord, ReadsBackWhatItWrote) {
    // Output, id and both times are left unset on purpose: they are written as null and must come
    // back as absent for the comparison to hold. The input is an array, since it may be any JSON
    // value and not just an object.
    ActionEvent event{.kind = "tool_call",
                      .name = "Read",
                      .input = Json::parse(R"(["a",1,true])"),
                      .index = 7,
                      .duration_ms = 42,
                      .status = ToolCallStatus::completed,
                      .timing_source = TimingSource::provider_measured};
    auto back = ActionEvent::deserialize(Json::parse(written(event)));
    // ASSERT leaves the test here on failure, so the dereference below only happens when there is
    // a value.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, event);

    // JSON null as input reads back as no input.
    ActionEvent null_input{.kind = "message", .input = Json(nullptr), .index = 1};
    // An absent input and a JSON null are written as the same text, so reading cannot tell them
    // apart. That is the one loss in the round trip, hence the check on the member instead of on
    // the whole event.
    auto read = ActionEvent::deserialize(Json::parse(written(null_input)));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->input.has_value());
}

// Shared by the ActionEvent and the Usage tables, which differ only in the type that reads the
// text.
struct ReadCase {
    const char* name;
    const char* json;
    const char* error;  // empty: the read succeeds
};

// Only kind and index are required, and with both missing kind is reported first. An enumeration
// may be given as a string or as an object with one member whose value is null, so
// {"completed":null} reads like "completed".
TEST(ActionEventRecord, ReadsObjectsAndArraysByTheMemberRules) {
    // In array form the position names the member: kind is first, index fifth, status tenth and
    // timing_source eleventh. Ten elements are enough because only the timing source is then
    // missing; nine lack the status too and are refused, and twelve are too many. Numbers in
    // messages are printed as parsed, so 1e3 shows as 1000.0.
    const ReadCase cases[] = {
        {"kind and index only", R"({"kind":"message","index":0})", ""},
        {"unknown members ignored", R"({"kind":"m","index":1,"extra":{"x":[1]},"kind2":5})", ""},
        {"empty object", "{}", "missing field `kind`"},
        {"no kind", R"({"index":1})", "missing field `kind`"},
        {"no index", R"({"kind":"m"})", "missing field `index`"},
        {"index as fraction", R"({"kind":"m","index":1.0})",
         "invalid type: floating point `1.0`, expected usize"},
        {"index with exponent", R"({"kind":"m","index":1e3})",
         "invalid type: floating point `1000.0`, expected usize"},
        {"negative index", R"({"kind":"m","index":-1})",
         "invalid value: integer `-1`, expected usize"},
        {"null kind", R"({"kind":null,"index":0})", "invalid type: null, expected a string"},
        {"capitalised status", R"({"kind":"m","index":0,"status":"Completed"})",
         "unknown variant `Completed`, expected one of `completed`, `failed`, `timeout`, "
         "`interrupted`"},
        {"status as single-member object", R"({"kind":"m","index":0,"status":{"completed":null}})",
         ""},
        {"status object with two members",
         R"({"kind":"m","index":0,"status":{"completed":null,"failed":null}})",
         "invalid value: map, expected map with a single key"},
        {"status as empty object", R"({"kind":"m","index":0,"status":{}})",
         "invalid value: map, expected map with a single key"},
        {"status member holding an object", R"({"kind":"m","index":0,"status":{"completed":{}}})",
         "invalid type: map, expected unit"},
        {"status as array", R"({"kind":"m","index":0,"status":["completed"]})",
         "invalid type: sequence, expected string or map"},
        {"unknown timing source", R"({"kind":"m","index":0,"timing_source":"guessed"})",
         "unknown variant `guessed`, expected `provider_measured` or `stdout_observed`"},
        {"ten elements", R"(["m",null,null,null,0,null,null,null,null,null])", ""},
        {"nine elements", R"(["m",null,null,null,0,null,null,null,null])",
         "invalid length 9, expected struct ActionEvent with 11 elements"},
        {"twelve elements", R"(["m",null,null,null,0,null,null,null,null,null,null,1])",
         "invalid length 12, expected fewer elements in array"},
        {"a string", R"("m")", "invalid type: string \"m\", expected struct ActionEvent"},
    };
    for (const auto& c : cases) {
        auto read = ActionEvent::deserialize(Json::parse(c.json));
        // Converting to std::string compares the contents; comparing the two pointers would not
        // tell whether the text is empty.
        if (std::string(c.error).empty()) {
            // The streamed part is evaluated only when the check fails, so error() is not called
            // on a read that succeeded.
            EXPECT_TRUE(read) << c.name << ": " << read.error().message();
        } else {
            // Guards the error() call below. Unlike EXPECT, it ends the whole test, so the rows
            // after a wrongly accepted one are not run.
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().message(), c.error) << c.name;
        }
    }
}

TEST(ActionEventRecord, RepeatedMemberTakesItsLastValue) {
    // A repeated key is not an error: kind is first "a" and then "b", and the later value stands.
    auto read = ActionEvent::deserialize(Json::parse(R"({"kind":"a","index":0,"kind":"b"})"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind, "b");
}

TEST(UsageRecord, WritesAllFiveMembers) {
    EXPECT_EQ(written(Usage{}),
              R"({"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,)"
              R"("cache_write_tokens":null,"cost_usd":null})");
    // JSON has no form for NaN or infinity, so such a cost is written as null and the text equals
    // that of an empty record. The value is therefore lost when the record is read back.
    EXPECT_EQ(written(Usage{.cost_usd = std::nan("")}),
              written(Usage{}));
    EXPECT_EQ(written(Usage{.cost_usd = std::numeric_limits<double>::infinity()}),
              written(Usage{}));
    // A count of 0 must be written as 0 and not as null, since a known zero differs from an
    // unknown count.
    EXPECT_EQ(written(Usage{.input_tokens = 10, .cache_write_tokens = 0, .cost_usd = 0.25}),
              R"({"input_tokens":10,"output_tokens":null,"cache_read_tokens":null,)"
              R"("cache_write_tokens":0,"cost_usd":0.25})");
}

TEST(UsageRecord, ReadsByTheMemberRules) {
    // Counts accept integers only, while the cost also takes an integer. In array form all five
    // elements are needed; unlike ActionEvent, no trailing one may be left off, so four are
    // refused.
    const ReadCase cases[] = {
        {"empty object", "{}", ""},
        {"integer cost", R"({"cost_usd":2})", ""},
        {"fractional count", R"({"input_tokens":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {"string cost", R"({"cost_usd":"1"})", "invalid type: string \"1\", expected f64"},
        {"four elements", "[1,2,3,4]", "invalid length 4, expected struct Usage with 5 elements"},
        {"six elements", "[1,2,3,4,5,6]", "invalid length 6, expected fewer elements in array"},
        {"a number", "5", "invalid type: integer `5`, expected struct Usage"},
    };
    for (const auto& c : cases) {
        auto read = Usage::deserialize(Json::parse(c.json));
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(read) << c.name << ": " << read.error().message();
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().message(), c.error) << c.name;
        }
    }
    // The table only shows that an integer cost is accepted; this checks the value it becomes.
    auto cost = Usage::deserialize(Json::parse(R"({"cost_usd":2})"));
    ASSERT_TRUE(cost);
    EXPECT_EQ(cost->cost_usd, 2.0);

    // 0.1 has no exact binary form, so equality after the round trip needs the writer to print
    // enough digits to restore the same double.
    Usage usage{.output_tokens = 5, .cache_read_tokens = 1, .cost_usd = 0.1};
    auto back = Usage::deserialize(Json::parse(written(usage)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, usage);
}

TEST(RunEnumerations, ReadAndWriteTheirWords) {
    using tavrin_core::domain::events::Status;
    using tavrin_core::domain::events::deserialize_status;
    using tavrin_core::domain::signals::deserialize_failure_kind;
    using tavrin_core::domain::signals::FailureKind;
    std::string out;
    // Both calls append to the same string, so the two quoted words stand side by side with no
    // separator.
    serialize(Status::spawn_error, out);
    serialize(FailureKind::server_overloaded, out);
    EXPECT_EQ(out, R"("spawn-error""server_overloaded")");

    EXPECT_EQ(deserialize_status(Json("planned")), Status::planned);
    // The enumerations outside ActionEvent accept the single-member object form as well.
    EXPECT_EQ(deserialize_failure_kind(Json::parse(R"({"quota":null})")), FailureKind::quota);
    // The enumerator is spelled spawn_error but its word is spawn-error. Reading goes by the word,
    // so the C++ spelling is refused.
    auto wrong = deserialize_status(Json("spawn_error"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(),
              "unknown variant `spawn_error`, expected one of `ok`, `nonzero`, `timeout`, "
              "`cancelled`, `spawn-error`, `skipped`, `planned`");
    auto number = deserialize_failure_kind(Json(3));
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error().message(), "invalid type: integer `3`, expected string or map");
}

}  // namespace
