/*
 * Checks the reader of tavrin's streamed output, which is one JSON object a line: events while the
 * harness works, then a terminal line with the report. The reader pulls lines from a function that
 * gives a line, the end of output or an error, hands events to a callback, and keeps the tool
 * events in a list the caller owns. It ends with the report, with Stopped when the callback
 * answers true, or with a protocol error.
 */
#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "report_json.hpp"
#include "tavrin/provider_stream.hpp"
#include "tavrin/report/run_stream.hpp"

namespace quorvel::tavrin::stream {
namespace {

using provider::ProviderError;
using provider::ProviderErrorKind;
using tavrin_test::Value;

// Hands out `lines` one at a time, then the end of output.
NextLine lines_of(std::vector<std::string> lines)
{
    // The lambda is not mutable, so it can't advance a plain captured counter. Sharing the
    // position also makes copies of the function read on from one place instead of each starting
    // at the first line.
    auto next = std::make_shared<std::size_t>(0);
    return [lines = std::move(lines), next]() -> std::expected<std::optional<std::string>, std::string> {
        if (*next == lines.size()) {
            return std::nullopt;
        }
        return lines[(*next)++];
    };
}

std::string event_line(const std::string& kind, std::uint64_t index)
{
    return tavrin_test::text(Value{{"type", "event"}, {"event", Value{{"kind", kind}, {"index", index}}}}) + "\n";
}

std::string result_line()
{
    return tavrin_test::text(
               Value{{"type", "result"}, {"report", tavrin_test::report(Value::array({tavrin_test::result("claude")}))}})
           + "\n";
}

struct Reading {
    // Holds the report as a Value or Stopped when the stream was read, otherwise the error.
    provider::Result<StreamOutcome> outcome;
    std::vector<std::string> seen;  // kinds handed to the callback
    // Filled by the reader with tool events alone: a "message" event shows up in `seen` but not
    // here.
    std::vector<quorvel::report::ToolEvent> events;
};

// The callback answers true at event number `stop_at`. The default 0 means no stop, because the
// count is at least 1 when it is compared.
Reading read(std::vector<std::string> lines, std::size_t stop_at = 0)
{
    // The object must exist before the read, since the reader fills its `events`, so the outcome
    // starts as an error that the next statement replaces.
    Reading reading{std::unexpected(ProviderError::invalid("unread")), {}, {}};
    reading.outcome = read_provider_stream("respond", lines_of(std::move(lines)), reading.events,
                                          [&](const provider::ActionEvent& event) {
                                              reading.seen.push_back(event.kind);
                                              return reading.seen.size() == stop_at;
                                          });
    return reading;
}

ProviderError protocol(const std::string& message)
{
    return ProviderError::with_kind("respond", message, ProviderErrorKind::protocol);
}

TEST(ProviderStream, EventsReachTheCallbackAndTheReportEndsTheStream)
{
    // Blank lines are skipped wherever they stand, even after the result line, where any other
    // text is an error.
    auto reading = read({"\n", event_line("tool_call", 0), "  \n", event_line("message", 1), result_line(), "\n"});
    ASSERT_TRUE(reading.outcome) << reading.outcome.error().to_string();
    ASSERT_TRUE(std::holds_alternative<Value>(*reading.outcome));
    EXPECT_EQ(std::get<Value>(*reading.outcome)["results"][0]["harness"], "claude");
    EXPECT_EQ(reading.seen, (std::vector<std::string>{"tool_call", "message"}));
    ASSERT_EQ(reading.events.size(), 1u);
    EXPECT_EQ(reading.events[0].kind, "tool_call");
}

TEST(ProviderStream, AReportWithoutEnvelopeIsTheTerminalLine)
{
    // A line with no `type` that is itself a report is taken as the result, without the envelope
    // around it.
    auto reading = read({tavrin_test::text(tavrin_test::report()) + "\n"});
    ASSERT_TRUE(reading.outcome);
    EXPECT_EQ(std::get<Value>(*reading.outcome)["prompt"], "p");
}

TEST(ProviderStream, ATrueAnswerStopsAtThatEvent)
{
    // The event that was answered with true is still kept, and the third event and the result line
    // are not handed on.
    auto reading = read({event_line("tool_call", 0), event_line("tool_result", 1), event_line("tool_call", 2),
                         result_line()},
                        2);
    ASSERT_TRUE(reading.outcome);
    EXPECT_TRUE(std::holds_alternative<Stopped>(*reading.outcome));
    EXPECT_EQ(reading.seen.size(), 2u);
    EXPECT_EQ(reading.events.size(), 2u);
}

TEST(ProviderStream, BrokenStreamsAreProtocolErrors)
{
    // The messages quote the offending line trimmed. A stream that just ends has no such line, so
    // its message has no `got:` part.
    const struct {
        std::string name;
        std::vector<std::string> lines;
        std::string message;
    } rows[] = {
        {"ended before the result", {event_line("tool_call", 0)},
         "the streamed provider ended without a terminal `{\"type\":\"result\",\"report\":{…}}` line"},
        {"a line after the result", {result_line(), "  trailing words \n"},
         "streamed provider wrote a line after its terminal `result` line; got: trailing words"},
        {"not JSON", {"{oops\n"},
         "streamed provider line was not valid JSON: key must be a string at line 1 column 2; got: {oops"},
        {"not an object", {"[1]\n"}, "streamed provider line was not a JSON object; got: [1]"},
        {"an unknown envelope", {"{\"type\":\"progress\"}\n"},
         "streamed provider line broke the tavrin stream protocol: unknown run stream envelope type `progress`; got: "
         "{\"type\":\"progress\"}"},
        {"a result without its report", {"{\"type\":\"result\"}"},
         "streamed provider line broke the tavrin stream protocol: result envelope is missing `report`; got: "
         "{\"type\":\"result\"}"},
        {"an event that does not read", {"{\"type\":\"event\",\"event\":{\"index\":0}}"},
         "streamed provider line broke the tavrin stream protocol: missing field `kind`; got: "
         "{\"type\":\"event\",\"event\":{\"index\":0}}"},
    };
    for (const auto& row : rows) {
        auto reading = read(row.lines);
        ASSERT_FALSE(reading.outcome) << row.name;
        EXPECT_EQ(reading.outcome.error(), protocol(row.message)) << row.name;
    }
}

TEST(ProviderStream, AReadFailureNamesItsCause)
{
    std::vector<quorvel::report::ToolEvent> events;
    // The failure comes before any event, so no callback is needed. The reader's own words for the
    // cause are kept behind a fixed prefix.
    auto outcome = read_provider_stream(
        "respond", []() -> std::expected<std::optional<std::string>, std::string> {
            return std::unexpected(std::string("stream did not contain valid UTF-8"));
        },
        events, nullptr);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), protocol("could not read the provider stream: stream did not contain valid UTF-8"));
}

TEST(RunStreamLine, EnvelopeTypeMustBeAString)
{
    // A missing type, a type that is not a string and a value that is not an object all give the
    // same message.
    for (const auto* text : {"{}", "{\"type\":3}", "[]"}) {
        auto line = report::read_run_stream_line(*platform::json::parse(text));
        ASSERT_FALSE(line) << text;
        EXPECT_EQ(line.error(), "run stream envelope is missing string field `type`") << text;
    }
    // At this level the error is bare text; read_provider_stream puts the operation, the protocol
    // prefix and the quoted line around it.
    auto missing = report::read_run_stream_line(*platform::json::parse("{\"type\":\"event\"}"));
    EXPECT_EQ(missing.error(), "event envelope is missing `event`");
}

}  // namespace
}  // namespace quorvel::tavrin::stream
