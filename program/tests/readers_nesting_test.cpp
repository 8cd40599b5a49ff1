#include <gtest/gtest.h>

#include <string>

#include "json/parse.hpp"
#include "json/writer.hpp"
#include "report/observation.hpp"
#include "report/readers/command_replies.hpp"
#include "report/readers/failure_report.hpp"
#include "report/readers/finished.hpp"
#include "report/readers/own_record_text.hpp"
#include "report/readers/seen.hpp"
#include "report/report_writer.hpp"
#include "watch/finished.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::report;
namespace json = platform::json;

std::string nested_arrays(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// The deepest value that text from outside may hold: every value the
// program keeps as read came through this limit.
json::Value deepest_outside_value()
{
    std::size_t depth = 1;
    while (json::parse(nested_arrays(depth + 1))) {
        ++depth;
    }
    return json::parse(nested_arrays(depth)).value();
}

template <class R>
std::string line(std::string_view type, const R& record)
{
    Output out(Layout::compact);
    ObjectWriter object(out);
    object.field_tag_str("type", type);
    write_members(object, record);
    object.end();
    return out.take();
}

// A tool event's input sits several levels down in the records the run
// writes; what the program wrote must read back however deep the input was
// when it came in.
TEST(OwnRecordNesting, TheDeepestInputReadsBackFromEveryRecordThatHoldsIt)
{
    const ToolEvent event{.kind = "tool_call", .input = deepest_outside_value()};
    JudgeDecision decision{.judge = "j", .kind = "command", .decision = Decision::done, .reason = "r"};
    decision.events = {event};

    watch::Finished finished;
    finished.report.transcript.messages = {{.role = Role::assistant, .content = "c", .events = {event}}};
    finished.report.judge_decisions = {{.turn = 1, .decisions = {decision}}};
    const std::string result = line("result", finished);
    // Deeper than text from outside may be...
    EXPECT_FALSE(json::parse(result));
    // ...and read back all the same.
    auto value = parse_own_record(result);
    ASSERT_TRUE(value) << value.error().text();
    auto back = finished_from_value(std::move(*value));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, finished);

    FailureReport failure;
    failure.judge_decisions = finished.report.judge_decisions;
    auto failure_value = parse_own_record(line("failure", failure));
    ASSERT_TRUE(failure_value) << failure_value.error().text();
    EXPECT_EQ(failure_report_from_value(std::move(*failure_value)).value(), failure);

    const std::string observation = to_json(Observation(ObservationJudgeTool{.turn = 1, .judge = "j", .event = event}));
    auto seen = seen_from_text(observation);
    ASSERT_TRUE(seen) << seen.error().text();
    EXPECT_EQ(*seen, Seen(SeenJudgeTool{"j", event}));
}

// The same from the start: the deepest input a command provider's reply may
// carry.
TEST(OwnRecordNesting, TheDeepestReplyEventReadsBackInTheResultLine)
{
    const auto reply = [](std::size_t depth) {
        return R"({"message":"m","events":[{"kind":"k","input":)" + nested_arrays(depth) + "}]}";
    };
    std::size_t depth = 1;
    while (RespondPayload::deserialize(reply(depth + 1))) {
        ++depth;
    }
    auto payload = RespondPayload::deserialize(reply(depth));
    ASSERT_TRUE(payload);

    watch::Finished finished;
    JudgeDecision decision{.judge = "j", .kind = "command", .decision = Decision::done, .reason = "r"};
    decision.events = *payload->events;
    finished.report.judge_decisions = {{.turn = 1, .decisions = {decision}}};
    auto value = parse_own_record(line("result", finished));
    ASSERT_TRUE(value) << value.error().text();
    EXPECT_EQ(finished_from_value(std::move(*value)).value(), finished);
}

// The allowance is a fixed bound, not an open door.
TEST(OwnRecordNesting, DeeperLinesAreStillRefused)
{
    auto deep = parse_own_record(nested_arrays(own_record_depth_limit));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
    EXPECT_TRUE(parse_own_record(nested_arrays(own_record_depth_limit - 1)));

    const std::string observation =
        R"({"type":"judge_tool","judge":"j","event":{"kind":"k","input":)" + nested_arrays(100000) + "}}";
    auto seen = seen_from_text(observation);
    ASSERT_FALSE(seen);
    EXPECT_EQ(seen.error().message(), "recursion limit exceeded");
}

}  // namespace
