// Captured output of each harness family, interpreted the way a finished run
// is: events and their times, usage, answer text, session id, failure kind.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "domain/events/event_tracker.hpp"
#include "domain/events/session_id.hpp"
#include "domain/events/timings.hpp"
#include "domain/harness/harness_descriptor.hpp"
#include "domain/render/extract_text.hpp"
#include "domain/signals/failure_signals.hpp"
#include "domain/usage/usage_extraction.hpp"
#include "time/rfc3339.hpp"

namespace {

using tavrin_core::domain::config::OutputFormat;
using tavrin_core::domain::render::ExtractedText;
using tavrin_core::domain::signals::FailureKind;
using tavrin_core::domain::signals::FailureSignal;
using tavrin_core::domain::usage::ExtractedUsage;
using tavrin_core::domain::events::CapturedLine;
using namespace tavrin_core::domain;
using namespace tavrin_core::domain::events;

// Binary mode keeps the line ends as stored, so the split into lines sees the same bytes as the
// fixture. A file that cannot be opened gives an empty string and no error, which is why
// expect_read_as first asserts that standard output is not empty.
std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(FIXTURES_DIR) + "/output/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Line i (from 1) of the capture read i × 100 ms after the start.
std::vector<CapturedLine> captured_lines(std::string_view text) {
    // Each line keeps its newline, so the lines joined together give back the text byte for byte.
    // For "a\nbc" the result is "a\n" at 100 ms and "bc" at 200 ms; an empty text gives no lines
    // at all.
    std::vector<CapturedLine> lines;
    Millis elapsed = 0;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        // A last line without a newline takes all that remains. Otherwise the length includes the
        // newline, so every round removes at least one byte and the loop ends.
        std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
        // Time moves on before the line is stored, so the first line is read at 100 ms and not at
        // 0.
        elapsed += 100;
        lines.push_back(CapturedLine{elapsed, platform::time::format_rfc3339_millis(elapsed),
                                     std::string(text.substr(0, length))});
        text.remove_prefix(length);
    }
    return lines;
}

// "index:kind:id:status:duration" per event, joined by spaces.
std::string summary(const std::vector<ActionEvent>& events) {
    // An absent call id, status or duration is written as "-", so an event with none of them reads
    // 0:message:-:-:-. A measured duration of zero is written as 0 and stays distinct from an
    // absent one.
    std::string out;
    for (const ActionEvent& e : events) {
        if (!out.empty()) {
            out += ' ';
        }
        out += std::to_string(e.index) + ':' + e.kind + ':' + e.tool_call_id.value_or("-") + ':' +
               (e.status ? std::string(word(*e.status)) : "-") + ':' +
               (e.duration_ms ? usage::to_decimal(*e.duration_ms) : "-");
    }
    return out;
}

// The harness, files, format and status are the input of a row, and the members after them are
// what must be read from it. An empty optional is an expectation too: it demands that nothing is
// found.
struct FamilyCase {
    const char* harness;
    const char* stdout_file;
    const char* stderr_file;  // empty: nothing on standard error
    OutputFormat format;
    // Taken as given, not read from the fixture. It goes into the timings, and nonzero is the one
    // status that opens the last search for a failure, through the whole capture.
    Status status;
    std::string events;  // summary(); empty: no events recognised
    std::string events_source;
    std::optional<ExtractedUsage> usage;
    std::optional<ExtractedText> text;
    std::optional<std::string> session_id;
    std::optional<FailureSignal> failure;
    // Compared as a whole, so a member that a row leaves out must still have its default value
    // after the reading.
    TurnTimings timings;
};

// Reads a capture as a finished run does, and checks that reading its timed
// lines (each line parsed once) gives what reading its text gives.
void expect_read_as(const FamilyCase& c) {
    const std::string out = read_fixture(c.stdout_file);
    // The first character is tested, so "" means no file and read_fixture is not called for it.
    const std::string err = *c.stderr_file ? read_fixture(c.stderr_file) : "";
    // The assertion leaves only this helper, and the calling loop goes on with the next row. It
    // also guards captured.back() below, which needs at least one line.
    ASSERT_FALSE(out.empty()) << c.stdout_file;
    auto captured = captured_lines(out);

    auto found = events_from_lines(out, c.format);
    // A copy is timed, because timings_from_output also writes times into the events it is given.
    // Output without recognised events gives an empty list, which still goes through the timing.
    std::vector<ActionEvent> events = found ? found->events : std::vector<ActionEvent>{};
    TurnMarkers markers = harness::turn_markers_for(c.harness, c.format);
    // This must run before the summary is taken: the 100 in 1:tool_call:toolu_1:completed:100 is
    // filled in here from the line times. The run is taken to end when its last line was read. The
    // last argument is true exactly when the family has no turn markers in this format.
    TurnTimings timings = timings_from_output(events, captured, c.status,
                                              captured.back().elapsed_ms, markers,
                                              markers == TurnMarkers::none);
    EXPECT_EQ(summary(events), c.events) << c.stdout_file;
    EXPECT_EQ(found ? found->events_source : "", c.events_source) << c.stdout_file;
    EXPECT_EQ(timings, c.timings) << c.stdout_file;
    EXPECT_EQ(usage::usage_from_output(out), c.usage) << c.stdout_file;
    EXPECT_EQ(render::extract_text(out, c.format), c.text) << c.stdout_file;
    EXPECT_EQ(session_id_from_output(out), c.session_id) << c.stdout_file;

    auto family = signals::family_of(c.harness);
    // The three searches go from the most specific to the broadest, and the first hit ends them. A
    // deferred tool or a failure event counts whatever the status is.
    std::optional<FailureSignal> failure;
    if (signals::deferred_tool_from_output(out)) {
        failure = FailureSignal{"stdout", std::nullopt, FailureKind::tool_deferred};
    } else if (auto from_events = signals::scan_events(family, out)) {
        failure = from_events;
    } else if (c.status == Status::nonzero) {
        // Only this search sees standard error, so it is the one that can name stderr as the
        // source, as the crush and copilot rows expect. It is kept to nonzero runs; an ok run
        // whose text merely mentions an error must not be given a failure from it.
        failure = signals::scan_capture(family, c.format, out, err);
    }
    EXPECT_EQ(failure, c.failure) << c.stdout_file;

    // From here on the lines are parsed once and the same values are handed to every reader, in
    // place of each reader parsing the text again. Both ways must agree for every row.
    TimedLines lines = timed_lines_of(captured);
    auto found_once = events_from_values(lines.values, c.format);
    // Asserted and not just expected, because the block below reads through found whenever
    // found_once has a value.
    ASSERT_EQ(found_once.has_value(), found.has_value()) << c.stdout_file;
    if (found_once) {
        EXPECT_EQ(found_once->events_source, found->events_source) << c.stdout_file;
        // The events are timed in place here too. That has to come before they are compared with
        // the first list, which already carries its times.
        TurnTimings timed_once = timings_from_timed_lines(found_once->events, lines, c.status,
                                                          captured.back().elapsed_ms, markers,
                                                          markers == TurnMarkers::none);
        EXPECT_EQ(found_once->events, events) << c.stdout_file;
        EXPECT_EQ(timed_once, c.timings) << c.stdout_file;
    }
    EXPECT_EQ(usage::usage_from_values(lines.values), c.usage) << c.stdout_file;
    EXPECT_EQ(first_session_id(lines.values), c.session_id) << c.stdout_file;
    // Compared with the reading of the text and not with c.failure, since the expected failure may
    // come from the deferred tool or from the scan of the whole capture, which this function does
    // not cover.
    EXPECT_EQ(signals::scan_event_values(family, lines.values), signals::scan_events(family, out))
        << c.stdout_file;
}

TEST(OutputFixtures, EachHarnessFamily) {
    // Durations follow from the 100 ms between lines. In the claude-code row each of the two calls
    // is answered one line later, which makes 100 each and 200 observed in all. The opencode call
    // lasts 150 because its own times are used, which need not fall on a multiple of 100. Rows
    // without turn markers expect no model time, only the observed tool time. The opencode cost is
    // written as 0.002 + 0.001 so that the expected double comes from an addition, like the summed
    // steps.
    const FamilyCase cases[] = {
        {"claude-code", "claude_code.jsonl", "", OutputFormat::stream_json, Status::ok,
         "0:reasoning:-:-:- 1:tool_call:toolu_1:completed:100 2:tool_result:toolu_1:-:- "
         "3:tool_call:toolu_2:failed:100 4:tool_result:toolu_2:-:- 5:message:-:-:-",
         "stream-json:content-blocks",
         ExtractedUsage{{.input_tokens = 120, .output_tokens = 35, .cache_read_tokens = 900,
                         .cache_write_tokens = 40, .cost_usd = 0.0125},
                        "json"},
         ExtractedText{"The build fails in the test target.", "stream-json:result"},
         "5f1c2d3e-aaaa-4bbb-8ccc-0123456789ab", std::nullopt,
         TurnTimings{.observed_tool_ms = 200}},
        {"codex", "codex.jsonl", "", OutputFormat::json, Status::ok,
         "0:reasoning:-:-:- 1:tool_call:item_1:completed:100 2:message:-:-:-", "json:codex-items",
         ExtractedUsage{{.input_tokens = 2400, .output_tokens = 90, .cache_read_tokens = 1800},
                        "json"},
         ExtractedText{"All tests pass.", "json:codex-agent-message"},
         "0199a1b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b", std::nullopt,
         TurnTimings{.model_ms = 300,
                     .tool_ms = 100,
                     .time_to_first_token_ms = 100,
                     .complete = true,
                     .observed_tool_ms = 100}},
        {"opencode", "opencode.jsonl", "", OutputFormat::json, Status::ok,
         "0:tool_call:call_1:completed:150", "json:opencode-parts",
         ExtractedUsage{{.input_tokens = 640, .output_tokens = 32, .cache_read_tokens = 400,
                         .cache_write_tokens = 0, .cost_usd = 0.002 + 0.001},
                        "json:summed-steps"},
         ExtractedText{"Let me list the files.\nThere are two entries.", "json:opencode-parts"},
         "ses_7a1b2c3d", std::nullopt,
         TurnTimings{.model_ms = 300,
                     .tool_ms = 150,
                     .time_to_first_token_ms = 100,
                     .complete = true,
                     .observed_tool_ms = 150}},
        {"goose", "goose.jsonl", "", OutputFormat::stream_json, Status::ok,
         "0:message:-:-:- 1:tool_call:g1:completed:100 2:tool_result:g1:-:- 3:message:-:-:-",
         "stream-json:content-blocks", std::nullopt,
         ExtractedText{"The model is x.", "content-blocks:text"}, std::nullopt, std::nullopt,
         TurnTimings{.observed_tool_ms = 100}},
        {"qwen", "qwen.jsonl", "", OutputFormat::stream_json, Status::nonzero, "0:message:-:-:-",
         "stream-json:content-blocks",
         ExtractedUsage{{.input_tokens = 0, .output_tokens = 0}, "json"},
         ExtractedText{"Model not found: qwen-max-9", "stream-json:result"}, "qwen-sess-01",
         FailureSignal{"stdout", std::nullopt, FailureKind::model_not_found}, TurnTimings{}},
        {"crush", "crush.txt", "crush.stderr", OutputFormat::text, Status::nonzero, "", "",
         std::nullopt, ExtractedText{"I could not start: see the error.", "raw"}, std::nullopt,
         FailureSignal{"stderr", std::nullopt, FailureKind::auth}, TurnTimings{}},
        {"copilot", "copilot.txt", "copilot.stderr", OutputFormat::text, Status::nonzero, "", "",
         std::nullopt, ExtractedText{"Resuming the saved session...", "raw"}, std::nullopt,
         FailureSignal{"stderr", std::nullopt, FailureKind::session_not_found}, TurnTimings{}},
        {"cursor", "cursor.jsonl", "", OutputFormat::stream_json, Status::ok,
         "0:message:-:-:- 1:tool_call:tc_1:completed:100", "stream-json:content-blocks",
         std::nullopt, ExtractedText{"One TODO, in src/a.cpp.", "stream-json:result"},
         "c0ffee00-1111-4222-8333-444455556666", std::nullopt,
         TurnTimings{.observed_tool_ms = 100}},
    };
    for (const auto& c : cases) {
        expect_read_as(c);
    }
}

// Runs of the real command-line tools (captured/README.md gives the command
// lines), and small fixtures in the shapes they print for what those runs
// did not show. Every run wrote hello.txt with one tool call and answered.
TEST(OutputFixtures, RealHarnessRuns) {
    // Shared by the successful captured runs of every family, so these rows differ in where the
    // answer is found and not in what it says.
    const std::string answer = "I wrote hello.txt containing a greeting.";
    // In the two qwen rows with a bad key the error text is itself the answer, taken from a
    // message block. It must match to the last character, including the brackets.
    const std::string qwen_key_error =
        "[API Error: 401 Incorrect API key provided: dummy. You can find your API key at "
        "https://platform.openai.com/account/api-keys.]";
    // The rows for a refused key share this signal in every family. All of them find it on
    // standard output, even where a capture of standard error is given as well.
    const FailureSignal auth{"stdout", std::nullopt, FailureKind::auth};
    // Used for both the stream and the whole-run object of claude-code, so the two formats must
    // yield the same counts and cost.
    const ExtractedUsage claude_usage{{.input_tokens = 2468, .output_tokens = 112,
                                       .cache_read_tokens = 1600, .cache_write_tokens = 240,
                                       .cost_usd = 0.013632000000000002},
                                      "json"};
    // Two steps of equal cost are summed. The cost is left as an addition, so that the expected
    // value is formed in the same way as the one read.
    const ExtractedUsage opencode_usage{{.input_tokens = 2468, .output_tokens = 112,
                                         .cache_read_tokens = 1600, .cache_write_tokens = 0,
                                         .cost_usd = 0.004782 + 0.004782},
                                        "json:summed-steps"};
    // The 4068 input tokens equal the 2468 of the opencode usage plus its 1600 cache reads. Here
    // the cache reads lie inside the input count, while there they stand beside it, and the reader
    // does not even out the difference. Cache writes and cost stay unset, which is not the same as
    // zero.
    const ExtractedUsage qwen_usage{
        {.input_tokens = 4068, .output_tokens = 112, .cache_read_tokens = 1600}, "json"};
    // Counts of zero are still a usage that was found. The codex and opencode rows with a bad key
    // expect nullopt instead, so the two cases must not be merged.
    const ExtractedUsage claude_no_tokens{{.input_tokens = 0, .output_tokens = 0,
                                           .cache_read_tokens = 0, .cache_write_tokens = 0,
                                           .cost_usd = 0.0},
                                          "json"};
    // Differs from the claude-code value above in leaving cache writes and cost unset, and the
    // comparison tells the two apart.
    const ExtractedUsage qwen_no_tokens{
        {.input_tokens = 0, .output_tokens = 0, .cache_read_tokens = 0}, "json"};
    // The harness's own tool times: 12 ms, ending when its line was read.
    const TurnTimings opencode_turn{.model_ms = 100,
                                    .tool_ms = 12,
                                    .time_to_first_token_ms = 400,
                                    .complete = true,
                                    .observed_tool_ms = 12};
    // The successful rows name a standard error file too, but with status ok it is read and never
    // searched. In the codex row the first token comes at 300 ms, the time of the third line, and
    // 200 of model time stand beside 100 of tool time. The codex row with a bad key expects model
    // and tool times of 0, while the opencode one expects none, so a turn that measured nothing
    // differs from no turn at all.
    const FamilyCase cases[] = {
        {"claude-code", "captured/claude/ok-stream.stdout", "captured/claude/ok-stream.stderr",
         OutputFormat::stream_json, Status::ok,
         "0:tool_call:toolu_a469b37c9a594da18b65c17d:completed:100 "
         "1:tool_result:toolu_a469b37c9a594da18b65c17d:-:- 2:message:-:-:-",
         "stream-json:content-blocks", claude_usage, ExtractedText{answer, "stream-json:result"},
         "b263ba1f-e36e-4e48-9142-f30147b07b2b", std::nullopt,
         TurnTimings{.observed_tool_ms = 100}},
        // The whole-run object names no tool call, so there are no events.
        {"claude-code", "captured/claude/ok-json.stdout", "captured/claude/ok-json.stderr",
         OutputFormat::json, Status::ok, "", "", claude_usage, ExtractedText{answer, "json:result"},
         "000523bb-abaa-4853-b0e0-53f7e647d04e", std::nullopt, TurnTimings{}},
        {"claude-code", "captured/claude/badkey-stream.stdout",
         "captured/claude/badkey-stream.stderr", OutputFormat::stream_json, Status::nonzero,
         "0:message:-:-:-", "stream-json:content-blocks", claude_no_tokens,
         ExtractedText{"Invalid API key · Fix external API key", "stream-json:result"},
         "dabf5a05-e407-48ef-8a54-6fb2657be485", auth, TurnTimings{}},
        // A 429 whose error type names a rate limit, printed without usage.
        {"claude-code", "claude_rate_limit.jsonl", "", OutputFormat::stream_json, Status::nonzero,
         "0:message:-:-:-", "stream-json:content-blocks", claude_no_tokens,
         ExtractedText{"API Error: Request rejected · slow down and try again",
                       "stream-json:result"},
         "3c9e2f10-5b7a-4d1e-9f20-7a8b6c5d4e3f",
         FailureSignal{"stdout", std::nullopt, FailureKind::rate_limit}, TurnTimings{}},
        // Its cache writes are reported as zero by the tool itself.
        {"codex", "captured/codex/ok.stdout", "captured/codex/ok.stderr", OutputFormat::json,
         Status::ok, "0:tool_call:item_1:completed:100 1:message:-:-:-", "json:codex-items",
         ExtractedUsage{{.input_tokens = 4068, .output_tokens = 112, .cache_read_tokens = 1600,
                         .cache_write_tokens = 0},
                        "json"},
         ExtractedText{answer, "json:codex-agent-message"}, "01a27555-1029-73e2-b6c2-21b40a24eeb3",
         std::nullopt,
         TurnTimings{.model_ms = 200,
                     .tool_ms = 100,
                     .time_to_first_token_ms = 300,
                     .complete = true,
                     .observed_tool_ms = 100}},
        {"codex", "captured/codex/badkey.stdout", "captured/codex/badkey.stderr",
         OutputFormat::json, Status::nonzero, "", "", std::nullopt, std::nullopt,
         "01a27555-17ef-7cb1-8916-edb58d4b613b", auth, TurnTimings{.model_ms = 0, .tool_ms = 0}},
        {"opencode", "captured/opencode/ok.stdout", "captured/opencode/ok.stderr",
         OutputFormat::json, Status::ok, "0:tool_call:call_8b250017dc074f5ab132a93e:completed:12",
         "json:opencode-parts", opencode_usage, ExtractedText{answer, "json:opencode-parts"},
         "ses_d8aaa353fffe6ko33yjAkWPV82", std::nullopt, opencode_turn},
        {"opencode", "opencode_tool_error.jsonl", "", OutputFormat::json, Status::ok,
         "0:tool_call:call_5d1e0c9b8a7f4e3d2c1b0a99:failed:12", "json:opencode-parts",
         opencode_usage, ExtractedText{"The file does not exist.", "json:opencode-parts"},
         "ses_d8aaa353fffe6ko33yjAkWPV82", std::nullopt, opencode_turn},
        {"opencode", "captured/opencode/badkey.stdout", "captured/opencode/badkey.stderr",
         OutputFormat::json, Status::nonzero, "", "", std::nullopt, std::nullopt,
         "ses_d8aaa1322ffeAyYptXiFL0zp64", auth, TurnTimings{}},
        {"qwen", "captured/qwen/ok-stream.stdout", "captured/qwen/ok-stream.stderr",
         OutputFormat::stream_json, Status::ok,
         "0:tool_call:call_dc9bf5b97f3f43589ff413b8:completed:100 "
         "1:tool_result:call_dc9bf5b97f3f43589ff413b8:-:- 2:message:-:-:-",
         "stream-json:content-blocks", qwen_usage, ExtractedText{answer, "stream-json:result"},
         "194b8b0e-26b6-4c5f-ab94-bf7179466ddc", std::nullopt,
         TurnTimings{.observed_tool_ms = 100}},
        {"qwen", "captured/qwen/badkey-stream.stdout", "captured/qwen/badkey-stream.stderr",
         OutputFormat::stream_json, Status::nonzero, "0:message:-:-:-",
         "stream-json:content-blocks", qwen_no_tokens,
         ExtractedText{qwen_key_error, "content-blocks:text"},
         "71e2a689-1878-4f9e-b7e2-d0cc830cc3de", auth, TurnTimings{}},
        // The same messages printed as one JSON array: one line, so every
        // element was read at one moment and the call took no time.
        {"qwen", "qwen_array.json", "", OutputFormat::json, Status::ok,
         "0:tool_call:call_dc9bf5b97f3f43589ff413b8:completed:0 "
         "1:tool_result:call_dc9bf5b97f3f43589ff413b8:-:- 2:message:-:-:-",
         "json:content-blocks", qwen_usage, ExtractedText{answer, "content-blocks:text"},
         "194b8b0e-26b6-4c5f-ab94-bf7179466ddc", std::nullopt,
         TurnTimings{.observed_tool_ms = 0}},
        {"qwen", "qwen_array_badkey.json", "", OutputFormat::json, Status::nonzero,
         "0:message:-:-:-", "json:content-blocks", qwen_no_tokens,
         ExtractedText{qwen_key_error, "content-blocks:text"},
         "71e2a689-1878-4f9e-b7e2-d0cc830cc3de", auth, TurnTimings{}},
    };
    for (const auto& c : cases) {
        expect_read_as(c);
    }
}

// The summary used by the table leaves out the output of an event, so the error text of a failed
// call is checked here on the same fixture.
TEST(OutputFixtures, AFailedOpencodeCallShowsItsErrorText) {
    const std::string out = read_fixture("opencode_tool_error.jsonl");
    auto found = events_from_lines(out, OutputFormat::json);
    ASSERT_TRUE(found);
    // The size is asserted before the first event is read, since an empty list would make the
    // index invalid.
    ASSERT_EQ(found->events.size(), 1u);
    EXPECT_EQ(found->events[0].output, "cat: missing.txt: No such file or directory");
}

// Two fixtures show the two origins of a call's times: opencode prints its own, while those of
// claude-code are taken from the moments its lines were read.
TEST(OutputFixtures, ToolCallTimesAreTheLinesStampsOrTheHarnessOwn) {
    const std::string out = read_fixture("opencode.jsonl");
    auto captured = captured_lines(out);
    auto found = events_from_lines(out, OutputFormat::json);
    ASSERT_TRUE(found);
    // The returned timings are not needed; the call is made for the times it writes into
    // found->events. No end of the run is given, and the times of the calls do not depend on it.
    timings_from_output(found->events, captured, Status::ok, std::nullopt, TurnMarkers::step, false);
    // These are the harness's own times, 150 ms apart as in the opencode row above. The stamps of
    // the captured lines would lie in 1970.
    EXPECT_EQ(found->events[0].started_at, "2025-12-14T12:00:00.100Z");
    EXPECT_EQ(found->events[0].finished_at, "2025-12-14T12:00:00.250Z");
    // Times that come from the harness carry no source mark; only observed ones are marked, as the
    // last check of this test shows.
    EXPECT_FALSE(found->events[0].timing_source);

    const std::string claude = read_fixture("claude_code.jsonl");
    auto claude_lines = captured_lines(claude);
    auto claude_events = events_from_lines(claude, OutputFormat::stream_json);
    ASSERT_TRUE(claude_events);
    timings_from_output(claude_events->events, claude_lines, Status::ok, std::nullopt,
                        TurnMarkers::none, true);
    EXPECT_EQ(claude_events->events[1].started_at, "1970-01-01T00:00:00.300Z");
    EXPECT_EQ(claude_events->events[1].finished_at, "1970-01-01T00:00:00.400Z");
    // The mark tells a reader of the event that its times are those of reading the output, and so
    // only as fine as the arrival of the lines.
    EXPECT_EQ(claude_events->events[1].timing_source, TimingSource::stdout_observed);
}

}  // namespace
