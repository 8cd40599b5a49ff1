// Pairing partial actions into numbered events, live and over a whole capture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/writer.hpp"
#include "domain/events/event_tracker.hpp"
#include "domain/events/json_text.hpp"

namespace {

using tavrin_core::Json;
using tavrin_core::domain::config::OutputFormat;
using namespace tavrin_core::domain::events;

// "index:kind:id:name:input:output" per event, joined by " | ".
std::string summary(const std::vector<ActionEvent>& events) {
    std::string out;
    for (const ActionEvent& e : events) {
        // The separator goes before each event except the first, so an empty list gives "", the
        // result expected when a line completes nothing.
        if (!out.empty()) {
            out += " | ";
        }
        out += std::to_string(e.index) + ':' + e.kind + ':' + e.tool_call_id.value_or("-") + ':' +
               e.name.value_or("-") + ':' + (e.input ? platform::json::dump(*e.input) : "-") + ':' +
               e.output.value_or("-");
    }
    return out;
}

// Feeds one line to a tracker that keeps its state between calls, and returns only the events that
// this line completed.
std::string feed(EventTracker& tracker, const char* line) {
    return summary(tracker.ingest_line(Json::parse(line)));
}

TEST(EventTracker, PairsAStartWithItsEnd) {
    EventTracker tracker;
    // A running part is held back, so nothing comes out yet.
    EXPECT_EQ(feed(tracker, R"({"part":{"type":"tool","tool":"bash","callID":"a","state":{"status":"running","input":{"c":1}}}})"), "");
    // The end carries neither tool nor input; the name bash and {"c":1} in the finished event come
    // from the stored start.
    EXPECT_EQ(feed(tracker, R"({"part":{"type":"tool","callID":"a","state":{"status":"completed","output":"ok"}}})"),
              R"(0:tool_call:a:bash:{"c":1}:ok)");
    EXPECT_EQ(tracker.shape_label(), "opencode-parts");
}

// A starts first but B finishes first, so B gets index 0 and A gets 1. Numbers are given out on
// completion, not on start.
TEST(EventTracker, NumbersEventsInTheOrderTheyComplete) {
    EventTracker tracker;
    feed(tracker, R"({"type":"item.started","item":{"id":"A","type":"command_execution","command":"a"}})");
    feed(tracker, R"({"type":"item.started","item":{"id":"B","type":"command_execution","command":"b"}})");
    // A second start of B replaces its entry in place: newer fields win.
    feed(tracker, R"({"type":"item.updated","item":{"id":"B","type":"command_execution","command":"b2","aggregated_output":"x"}})");
    // This end has no command and no output, so both come from the pending entry as last updated:
    // b2 rather than b, and x.
    EXPECT_EQ(feed(tracker, R"({"type":"item.completed","item":{"id":"B","type":"command_execution"}})"),
              R"(0:tool_call:B:command_execution:{"command":"b2"}:x)");
    // Where both sides have an input, the end's wins, which is how exit_code gets into the event.
    EXPECT_EQ(feed(tracker, R"({"type":"item.completed","item":{"id":"A","type":"command_execution","command":"a","exit_code":1}})"),
              R"(1:tool_call:A:command_execution:{"command":"a","exit_code":1}:-)");
}

TEST(EventTracker, PairsOnlyTheSameKindAndId) {
    EventTracker tracker;
    // A start without id stays pending; an end without id never consumes it.
    feed(tracker, R"({"type":"item.started","item":{"type":"web_search","query":"q"}})");
    // A line of another shape goes into the same tracker; pending entries from different shapes
    // live side by side.
    feed(tracker, R"({"method":"item/started","params":{"item":{"id":"r","type":"commandExecution","command":"ls"}}})");
    // The "-" for input shows that the earlier search, with its query q, was not taken as the
    // start of this end.
    EXPECT_EQ(feed(tracker, R"({"type":"item.completed","item":{"type":"web_search"}})"),
              "0:tool_call:-:web_search:-:-");
    // Same id, other kind: not paired.
    EXPECT_EQ(feed(tracker, R"({"content":[{"type":"tool_result","tool_use_id":"r","content":"out"}]})"),
              "1:tool_result:r:-:-:out");
    // The first line's label stays.
    EXPECT_EQ(tracker.shape_label(), "codex-items");
    // finish() gives out the starts still pending, in the order they began, and continues the
    // numbering at 2. The tracker is moved from here, so its label has to be read before.
    EXPECT_EQ(summary(std::move(tracker).finish()),
              R"(2:tool_call:-:web_search:{"query":"q"}:- | 3:tool_call:r:command_execution:{"command":"ls"}:-)");
}

struct CaptureCase {
    const char* name;
    const char* capture;
    const char* expected;  // "unrecognised" or "{events_source} => {events}"
};

// The capture is tried as one JSON document, where the elements of an array count as lines, and
// otherwise line by line. Two pretty-printed objects in a row are no single document, and their
// separate lines are not JSON either, so nothing is recognised.
TEST(EventsFromLines, ReadsTheCaptureAsADocumentOrLineByLine) {
    // The source is fixed by the first recognised line, even one without records: the reasoning
    // start sets codex-app-server-items, though the only event then comes from a content-blocks
    // line. Noise between lines is skipped.
    const CaptureCase cases[] = {
        {"empty", "", "unrecognised"},
        {"white space", " \n\t ", "unrecognised"},
        {"plain text", "hello\nworld\n", "unrecognised"},
        {"JSON of no known shape", "{\"a\":1}\n[1]\n", "unrecognised"},
        {"content blocks with CR and spaces",
         "  {\"type\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"hi\"}]} \r\nnoise\n",
         "stream-json:content-blocks => 0:message:-:-:-:hi"},
        {"one array of lines",
         R"([{"type":"assistant","content":[{"type":"tool_use","id":"1","name":"Read"}]},{"content":[{"type":"tool_result","tool_use_id":"1","content":"x"}]}])",
         "stream-json:content-blocks => 0:tool_call:1:Read:-:- | 1:tool_result:1:-:-:x"},
        {"one pretty object",
         "{\n  \"type\": \"assistant\",\n  \"content\": [{\"type\": \"text\", \"text\": \"a\"}]\n}\n",
         "stream-json:content-blocks => 0:message:-:-:-:a"},
        {"two pretty objects fall back to lines that do not parse",
         "{\n\"content\": [{\"type\": \"tool_result\"}]\n}\n{\n\"content\": [{\"type\": \"tool_result\"}]\n}\n",
         "unrecognised"},
        {"first label holds even without records",
         "{\"method\":\"item/started\",\"params\":{\"item\":{\"type\":\"reasoning\"}}}\n"
         "{\"type\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"t\"}]}\n",
         "stream-json:codex-app-server-items => 0:message:-:-:-:t"},
    };
    for (const auto& c : cases) {
        auto got = events_from_lines(c.capture, OutputFormat::stream_json);
        // The source and the events are joined into one text so that a single comparison covers
        // both.
        std::string text = got ? got->events_source + " => " + summary(got->events) : "unrecognised";
        EXPECT_EQ(text, c.expected) << c.name;
    }
}

TEST(JsonText, RefusesNestingBeyondTheLimit) {
    // The limit lies somewhere from 100 up to 199 levels: 100 must parse and 200 must not,
    // although both texts are balanced.
    EXPECT_TRUE(parse_json_text(std::string(100, '[') + std::string(100, ']')));
    EXPECT_FALSE(parse_json_text(std::string(200, '[') + std::string(200, ']')));
    // A million open brackets must give an ordinary failure; a parser that recursed without a
    // limit could run out of stack here.
    std::string hostile(1'000'000, '[');
    EXPECT_FALSE(parse_json_text(hostile));
    // A valid value followed by other text is refused as a whole, not cut at the end of the value.
    EXPECT_FALSE(parse_json_text("{\"a\":1} x"));
    EXPECT_FALSE(parse_json_text(""));
}

}  // namespace
