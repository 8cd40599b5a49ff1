// Tool and turn timing from the moments output lines were read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/events/event_tracker.hpp"
#include "domain/events/timings.hpp"
#include "time/rfc3339.hpp"

namespace {

using tavrin_core::domain::config::OutputFormat;
using tavrin_core::domain::events::CapturedLine;
using namespace tavrin_core::domain::events;

// Captured lines, one per (elapsed ms, JSON text), stamped from the epoch.
std::vector<CapturedLine> capture(std::vector<std::pair<unsigned, std::string>> lines) {
    // Both times of a line come from the same number, so a test can compare an event's start with
    // `stamp(1000)` after capturing a line at 1000. Each text gets the line end that real output
    // would have.
    std::vector<CapturedLine> captured;
    for (auto& [elapsed, text] : lines) {
        captured.push_back(CapturedLine{elapsed, platform::time::format_rfc3339_millis(elapsed),
                                        text + "\n"});
    }
    return captured;
}

// Must format exactly as capture() does, because the timing tests compare the resulting strings.
std::string stamp(unsigned millis) {
    return platform::time::format_rfc3339_millis(millis);
}

// Joins the captured bytes into one text before parsing. The events therefore know nothing of when
// their lines arrived; the tests pass them to timings_from_output together with the capture to
// bring the times in. If no events are found the list is empty, so tests that index it rely on
// their lines giving some.
std::vector<ActionEvent> events_of(const std::vector<CapturedLine>& captured) {
    std::string text;
    for (const auto& line : captured) {
        text += line.bytes;
    }
    auto found = events_from_lines(text, OutputFormat::json);
    return found ? found->events : std::vector<ActionEvent>{};
}

TEST(ToolTiming, ContentBlocksWithoutTurnMarkers) {
    auto captured = capture({
        {1000, R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"u","name":"Bash"}]}})"},
        {4000, R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"u","is_error":true}]}})"},
    });
    auto events = events_of(captured);
    // Does two things at once: it fills in times and status on `events` in place, and returns the
    // totals for the turn. The checks below read both.
    auto timings = timings_from_output(events, captured, Status::ok, 5000, TurnMarkers::none, true);
    ASSERT_EQ(events.size(), 2u);
    const ActionEvent& call = events[0];
    EXPECT_EQ(call.started_at, stamp(1000));
    EXPECT_EQ(call.finished_at, stamp(4000));
    // From the tool_use line at 1000 to the tool_result line at 4000, paired by the id `u`.
    EXPECT_EQ(call.duration_ms, Millis{3000});
    // The `is_error` of the result decides this, although the turn as a whole ended ok.
    EXPECT_EQ(call.status, ToolCallStatus::failed);
    EXPECT_EQ(call.timing_source, TimingSource::stdout_observed);
    EXPECT_FALSE(events[1].started_at);  // the tool_result event is never decorated
    // Without turn markers the observed tool time is the one total set; the others keep their
    // defaults.
    EXPECT_EQ(timings, (TurnTimings{.observed_tool_ms = 3000}));
}

// A tool call that starts and has no result. `duration` is the length of the whole turn, if known,
// and `observed` the tool time expected from it.
struct UnendedCase {
    const char* name;
    Status status;
    std::optional<Millis> duration;
    ToolCallStatus expected_status;
    std::optional<Millis> observed;
};

TEST(ToolTiming, CallsThatNeverEnd) {
    // The call starts at 5000 and is counted up to the end of the turn, so 9000 - 5000 = 4000.
    // With no known duration the end is unknown and the total is 0, not absent. A turn that timed
    // out marks the call as timed out, the other two as interrupted.
    const UnendedCase cases[] = {
        {"timed out", Status::timeout, 9000, ToolCallStatus::timeout, 4000},
        {"exited by itself", Status::nonzero, 9000, ToolCallStatus::interrupted, 4000},
        {"no known duration", Status::ok, std::nullopt, ToolCallStatus::interrupted, 0},
    };
    for (const auto& c : cases) {
        auto captured = capture({{5000, R"({"type":"assistant","content":[{"type":"tool_use","id":"u"}]})"}});
        auto events = events_of(captured);
        auto timings =
            timings_from_output(events, captured, c.status, c.duration, TurnMarkers::none, true);
        EXPECT_EQ(events[0].status, c.expected_status) << c.name;
        // The open call itself gets neither an end nor a duration, even where its time up to the
        // end of the turn goes into the total.
        EXPECT_FALSE(events[0].finished_at) << c.name;
        EXPECT_FALSE(events[0].duration_ms) << c.name;
        EXPECT_EQ(timings.observed_tool_ms, c.observed) << c.name;
    }
}

// Here the tool's times come from inside the JSON, in milliseconds since the epoch, and take
// precedence over the moment the line was read.
TEST(ToolTiming, OpencodeTimesReportedByTheHarness) {
    struct Case {
        const char* name;
        const char* time;
        std::optional<std::string> started;
        std::optional<std::string> finished;
        std::optional<Millis> duration;
    };
    // An end that is fractional or negative counts as absent and takes the duration with it, while
    // the start is kept. An end before the start keeps both stamps as reported but gives a
    // duration of 0 instead of a negative one.
    const Case cases[] = {
        {"start and end", R"({"start":1000,"end":4000})", stamp(1000), stamp(4000), 3000},
        {"fractional end", R"({"start":1000,"end":4000.5})", stamp(1000), std::nullopt, std::nullopt},
        {"negative end", R"({"start":1000,"end":-4})", stamp(1000), std::nullopt, std::nullopt},
        {"end before start", R"({"start":4000,"end":1000})", stamp(4000), stamp(1000), 0},
    };
    for (const auto& c : cases) {
        // The line is read at 10000, far from the reported times, so a mix-up of the two clocks
        // would show in the stamps.
        auto captured = capture({{10000, std::string(R"({"part":{"type":"tool","callID":"c","state":{"status":"completed","time":)") + c.time + "}}}"}});
        auto events = events_of(captured);
        timings_from_output(events, captured, Status::ok, std::nullopt, TurnMarkers::none, true);
        EXPECT_EQ(events[0].started_at, c.started) << c.name;
        EXPECT_EQ(events[0].finished_at, c.finished) << c.name;
        EXPECT_EQ(events[0].duration_ms, c.duration) << c.name;
    }
    // A part without state leaves the event with no times and no status.
    auto captured = capture({{10, R"({"part":{"type":"tool","callID":"c","tool":"t"}})"}});
    auto events = events_of(captured);
    // Filled in beforehand to prove that the call clears stale values and does not merely leave
    // empty fields empty.
    events[0].status = ToolCallStatus::completed;
    events[0].started_at = "x";
    timings_from_output(events, captured, Status::ok, std::nullopt, TurnMarkers::none, true);
    EXPECT_FALSE(events[0].status);
    EXPECT_FALSE(events[0].started_at);
    EXPECT_FALSE(events[0].timing_source);
}

// A turn with one tool call between two messages: text at 100, the command from 200 to 500, text
// again at 700, and the turn end at 900 if asked for.
std::vector<CapturedLine> codex_turn(bool with_end) {
    std::vector<std::pair<unsigned, std::string>> lines{
        {0, R"({"type":"turn.started"})"},
        {100, R"({"type":"item.completed","item":{"type":"agent_message","text":"looking"}})"},
        {200, R"({"type":"item.started","item":{"id":"i","type":"command_execution","command":"ls"}})"},
        {500, R"({"type":"item.completed","item":{"id":"i","type":"command_execution","command":"ls","exit_code":0}})"},
        {700, R"({"type":"item.completed","item":{"type":"agent_message","text":"done"}})"},
    };
    if (with_end) {
        lines.emplace_back(900, R"({"type":"turn.completed"})");
    }
    return capture(lines);
}

TEST(TurnTiming, CodexTurnWithMarkers) {
    auto captured = codex_turn(true);
    auto events = events_of(captured);
    auto timings = timings_from_output(events, captured, Status::ok, 950, TurnMarkers::turn, false);
    // Model time is the 200 before the command starts plus the 200 from its end at 500 to the last
    // message at 700; the wait from there to the turn end adds nothing. Tool time is 500 - 200 =
    // 300, and the first text at 100 gives the time to the first token.
    EXPECT_EQ(timings, (TurnTimings{.model_ms = 400,
                                    .tool_ms = 300,
                                    .time_to_first_token_ms = 100,
                                    .complete = true,
                                    .observed_tool_ms = 300}));
    EXPECT_FALSE(events[1].timing_source);  // not marked observed when markers are used
    EXPECT_EQ(events[1].status, ToolCallStatus::completed);

    // Without the turn end a run that exited by itself is incomplete; one its
    // timeout stopped can still be complete.
    auto open = codex_turn(false);
    auto open_events = events_of(open);
    // Same lines, same events and same duration as in the call below, so the status alone makes
    // the difference.
    EXPECT_FALSE(timings_from_output(open_events, open, Status::ok, 950, TurnMarkers::turn, false)
                     .complete);
    EXPECT_TRUE(timings_from_output(open_events, open, Status::timeout, 950, TurnMarkers::turn, false)
                    .complete);
}

TEST(TurnTiming, SegmentsEndingAtATurnEndNeedOutput) {
    // No line carries model text, so what model time there is has to come from the segments around
    // the tool.
    auto captured = capture({
        {0, R"({"type":"step_start"})"},
        {100, R"({"part":{"type":"tool","callID":"c","state":{"status":"running","time":{"start":5}}}})"},
        {300, R"({"part":{"type":"tool","callID":"c","state":{"status":"completed","time":{"start":5,"end":205}}}})"},
        {400, R"({"type":"step_finish"})"},
    });
    auto events = events_of(captured);
    auto timings = timings_from_output(events, captured, Status::ok, 400, TurnMarkers::step, false);
    // (0,100) ends at a tool start and counts without output; (300,400) does not.
    EXPECT_EQ(timings.model_ms, Millis{100});
    // The reported times 5 to 205 and the moments the lines were read, 100 to 300, both give 200.
    EXPECT_EQ(timings.tool_ms, Millis{200});
    // Stays absent and not 0, since no text was ever seen.
    EXPECT_FALSE(timings.time_to_first_token_ms);
    EXPECT_TRUE(timings.complete);
}

TEST(ToolTiming, AppServerLinesAreNotTimed) {
    auto captured = capture({
        {100, R"({"method":"item/started","params":{"item":{"id":"x","type":"commandExecution","command":"ls"}}})"},
        {300, R"({"method":"item/completed","params":{"item":{"id":"x","type":"commandExecution","command":"ls","exitCode":0}}})"},
    });
    auto events = events_of(captured);
    // The started and the completed line share the id `x` and are folded into one event, whose
    // status comes from the exit code.
    ASSERT_EQ(events.size(), 1u);
    // Copied before the call, since timings_from_output changes events in place and the point is
    // that it leaves this one alone.
    ActionEvent before = events[0];
    auto timings = timings_from_output(events, captured, Status::ok, 400, TurnMarkers::none, true);
    EXPECT_EQ(events[0], before);
    EXPECT_EQ(events[0].status, ToolCallStatus::completed);  // as the line itself told
    // Everything stays at its default, the observed tool time included.
    EXPECT_EQ(timings, TurnTimings{});
}

TEST(TurnTiming, UnionOfIntervals) {
    // The overlap from 5 to 10 counts once, giving 20 and not 25. The next rows show that the
    // input need not be sorted, that touching intervals join, and that a gap is not counted; this
    // keeps tools that run in parallel from being added up twice.
    EXPECT_EQ(union_length({{0, 10}, {5, 20}}), Millis{20});
    EXPECT_EQ(union_length({{10, 15}, {0, 10}}), Millis{15});
    EXPECT_EQ(union_length({{0, 1}, {5, 6}}), Millis{2});
    EXPECT_EQ(union_length({}), Millis{0});
}

TEST(TimedLines, ALineSplitOverTwoReadsTakesTheSecondTimes) {
    // The first two reads are halves of one line and make sense only when joined. The third line
    // is not JSON and is dropped without disturbing the pairing of values and times, and the last
    // one counts although it has no line end.
    std::vector<CapturedLine> captured{
        {10, "a", R"({"type":"turn.)"},
        {20, "b", "started\"}\n"},
        {30, "c", "not json\n"},
        {40, "d", R"({"tail":true})"},
    };
    TimedLines lines = timed_lines_of(captured);
    ASSERT_EQ(lines.values.size(), 2u);
    // The line is complete when its second half arrives, so it takes 20 and "b" from that read.
    EXPECT_EQ(lines.times[0].elapsed_ms, Millis{20});
    EXPECT_EQ(lines.times[0].observed_at, "b");
    EXPECT_EQ(lines.values[1]["tail"], true);
    EXPECT_EQ(lines.times[1].observed_at, "d");
}

TEST(TimedLines, AWholeCaptureArrayGivesItsElementsAtItsMoment) {
    const std::string array = R"([{"session_id":"s"},{"type":"result"}])";
    struct Case {
        const char* name;
        std::vector<CapturedLine> captured;
        bool by_elements;
    };
    // The array is split into its elements only when it is the sole line with content. Blank lines
    // do not count against that, but plain text or another JSON value does, and then the array
    // stays one value.
    const Case cases[] = {
        {"alone between blank lines", {{10, "a", "\n"}, {30, "c", array + "\n"}, {40, "d", " "}},
         true},
        {"beside plain text", {{10, "a", "starting\n"}, {30, "c", array + "\n"}}, false},
        {"beside another JSON line", {{10, "a", "{}\n"}, {30, "c", array + "\n"}}, false},
    };
    for (const auto& c : cases) {
        TimedLines lines = timed_lines_of(c.captured);
        // `values` and `times` are parallel lists, read by the same index.
        ASSERT_EQ(lines.values.size(), lines.times.size()) << c.name;
        if (!c.by_elements) {
            // The array comes last in both of these captures, so it is the last value.
            EXPECT_TRUE(lines.values.back().is_array()) << c.name;
            continue;
        }
        ASSERT_EQ(lines.values.size(), 2u) << c.name;
        EXPECT_EQ(lines.values[0]["session_id"], "s") << c.name;
        // Both elements came from one line and share its moment, not that of the blank lines
        // around it.
        for (const auto& time : lines.times) {
            EXPECT_EQ(time.elapsed_ms, Millis{30}) << c.name;
            EXPECT_EQ(time.observed_at, "c") << c.name;
        }
    }
}

}  // namespace

#include "domain/harness/harness_descriptor.hpp"

namespace {

TEST(HarnessFacts, TurnMarkersOnlyInTheFormatTheyArePrintedIn) {
    using tavrin_core::domain::harness::turn_markers_for;
    struct Case {
        const char* id;
        OutputFormat format;
        TurnMarkers expected;
    };
    // The id and the format must both fit: codex has turn markers in json but none in stream_json.
    // The id is compared whole, so `codex:fast` does not count as codex.
    const Case cases[] = {
        {"codex", OutputFormat::json, TurnMarkers::turn},
        {"codex", OutputFormat::stream_json, TurnMarkers::none},
        {"opencode", OutputFormat::json, TurnMarkers::step},
        {"claude-code", OutputFormat::json, TurnMarkers::none},
        {"codex:fast", OutputFormat::json, TurnMarkers::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(turn_markers_for(c.id, c.format), c.expected) << c.id;
    }
    // Compared as one string, so adding, removing or reordering an id has to be matched here.
    EXPECT_EQ(tavrin_core::domain::harness::known_ids(),
              "claude-code, codex, opencode, goose, qwen, crush, copilot, cursor");
}

}  // namespace
