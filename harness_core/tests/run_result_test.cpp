// A finished launch turned into the result of its harness.
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/events/event_tracker.hpp"
#include "domain/events/json_text.hpp"
#include "domain/events/session_id.hpp"
#include "domain/events/timings.hpp"
#include "domain/harness/harness_descriptor.hpp"
#include "domain/render/extract_text.hpp"
#include "domain/signals/failure_signals.hpp"
#include "domain/structured/structured_output.hpp"
#include "domain/usage/usage_extraction.hpp"
#include "io/run/control_server_turn.hpp"
#include "io/run/run_result.hpp"
#include "io/run/without_work.hpp"
#include "io/runner/output_reading.hpp"
#include "io/runner/process_run.hpp"
#include "scoped_env.hpp"
#include "text/secret_mask.hpp"
#include "text/utf8.hpp"
#include "time/rfc3339.hpp"

namespace {

using tavrin_core::domain::config::OutputFormat;
using tavrin_core::domain::events::Status;
using tavrin_core::domain::history::RunWork;
using tavrin_core::domain::signals::FailureKind;
using tavrin_core::io::process::CapturedLine;
using tavrin_core::io::run::ExecutionTelemetry;
using tavrin_core::io::run::PartialInvocationTelemetry;
using tavrin_core::io::run::ProviderMeasuredTelemetry;
using tavrin_core::io::run::RunResult;
using tavrin_core::io::run::StdoutObservedTelemetry;
using tavrin_core::io::runner::ProcessRun;
namespace domain = tavrin_core::domain;

constexpr std::string_view launch_start = "2026-03-01T10:00:00.000Z";
constexpr std::uint64_t launch_start_ms = 1772359200000;

std::string read_fixture(const std::string& name)
{
    std::ifstream in(std::string(FIXTURES_DIR) + "/output/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A launch that wrote `out` and `err`, line i (from 1) read i × 100 ms after
// its start, and ended with `status` after `duration_ms`.
ProcessRun launch(Status status, std::string out, std::string err = {}, std::optional<int> exit = std::nullopt,
                  std::uint64_t duration_ms = 5000)
{
    ProcessRun run;
    run.status = status;
    run.exit_code = exit ? exit : (status == Status::ok ? std::optional(0)
                                   : status == Status::nonzero ? std::optional(1)
                                                               : std::nullopt);
    run.duration_ms = duration_ms;
    run.started_at = launch_start;
    run.finished_at = platform::time::format_rfc3339_millis(launch_start_ms + duration_ms);
    std::string_view rest = out;
    domain::usage::Millis elapsed = 0;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
        elapsed += 100;
        run.stdout_lines.push_back(CapturedLine{
            elapsed, platform::time::format_rfc3339_millis(launch_start_ms + elapsed), std::string(rest.substr(0, length))});
        rest.remove_prefix(length);
    }
    run.stdout_text = std::move(out);
    run.stderr_text = std::move(err);
    return run;
}

const domain::harness::HarnessDescriptor& descriptor(std::string_view id)
{
    return *domain::harness::find_descriptor(id);
}

RunResult result_of(std::string_view id, OutputFormat format, const ProcessRun& run,
                    const domain::structured::CompiledSchema* schema = nullptr, std::uint32_t attempts = 1,
                    std::optional<std::string> model = std::nullopt)
{
    return RunResult::from_output(descriptor(id), "/usr/bin/" + std::string(id), {std::string(id), "-p", "hi"},
                                  format, run, schema, attempts, "hi", std::move(model));
}

// A claude-code capture with a tool call whose lines are padded with a
// no-break space, and an answer line holding a byte that is not UTF-8.
std::string untidy_claude_code_output()
{
    return "{\"type\":\"system\",\"session_id\":\"s-untidy\"}\n"
           "\u00a0{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"t1\","
           "\"name\":\"Read\",\"input\":{}}]}}\n"
           "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"t1\","
           "\"content\":\"ok\"}]}}\u00a0\n"
           "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"t2\","
           "\"name\":\"Grep\",\"input\":{}}]}}\n"
           "{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"t2\","
           "\"content\":\"none\"}]}}\n"
           "{\"type\":\"result\",\"result\":\"done \xff\",\"usage\":{\"input_tokens\":4,\"output_tokens\":2}}\n";
}

struct FixtureCase {
    const char* harness;
    const char* stdout_file;
    const char* stderr_file;
    OutputFormat format;
    Status status;
    std::optional<ExecutionTelemetry> telemetry;
};

// Reading the output once must find what each single-purpose reader finds
// on its own: the same answer, usage, session, events with their times, and
// failure kind, for every harness family's output.
TEST(RunResultFromOutput, ParsingOnceAgreesWithEachReaderOnEveryFamily)
{
    const FixtureCase cases[] = {
        {"claude-code", "claude_code.jsonl", "", OutputFormat::stream_json, Status::ok, StdoutObservedTelemetry{200}},
        {"codex", "codex.jsonl", "", OutputFormat::json, Status::ok,
         ProviderMeasuredTelemetry{300, 100, 100, std::string(launch_start), "2026-03-01T10:00:05.000Z"}},
        {"opencode", "opencode.jsonl", "", OutputFormat::json, Status::ok,
         ProviderMeasuredTelemetry{300, 150, 100, std::string(launch_start), "2026-03-01T10:00:05.000Z"}},
        {"goose", "goose.jsonl", "", OutputFormat::stream_json, Status::ok, StdoutObservedTelemetry{100}},
        {"qwen", "qwen.jsonl", "", OutputFormat::stream_json, Status::nonzero, std::nullopt},
        {"crush", "crush.txt", "crush.stderr", OutputFormat::text, Status::nonzero, std::nullopt},
        {"copilot", "copilot.txt", "copilot.stderr", OutputFormat::text, Status::nonzero, std::nullopt},
        {"cursor", "cursor.jsonl", "", OutputFormat::stream_json, Status::ok, StdoutObservedTelemetry{100}},
        // Lines that parse only once trimmed of Unicode white space, or once
        // their bytes that are not UTF-8 are replaced, count for every reader
        // of the text; only the timing leaves them out.
        {"claude-code", "claude_code_untidy.jsonl", "", OutputFormat::stream_json, Status::ok,
         StdoutObservedTelemetry{100}},
    };
    for (const FixtureCase& c : cases) {
        SCOPED_TRACE(c.harness);
        const std::string out = c.stdout_file == std::string_view("claude_code_untidy.jsonl")
                                    ? untidy_claude_code_output()
                                    : read_fixture(c.stdout_file);
        const std::string err = *c.stderr_file ? read_fixture(c.stderr_file) : "";
        ProcessRun run = launch(c.status, out, err);
        // The text of a capture has its bytes that are not UTF-8 replaced;
        // its lines keep them as read.
        run.stdout_text = platform::text::decode_utf8_lossy(out);
        const RunResult result = result_of(c.harness, c.format, run);

        const std::string& text_out = run.stdout_text;
        const auto text = domain::render::extract_text(text_out, c.format);
        EXPECT_EQ(result.text, text ? std::optional(text->text) : std::nullopt);
        EXPECT_EQ(result.text_source, text ? std::optional(text->source) : std::nullopt);
        const auto used = domain::usage::usage_from_output(text_out);
        EXPECT_EQ(result.usage, used ? used->usage : domain::usage::Usage{});
        EXPECT_EQ(result.usage_source, used ? std::optional(used->source) : std::nullopt);
        EXPECT_EQ(result.session_id, domain::events::session_id_from_output(text_out));

        auto found = domain::events::events_from_lines(text_out, c.format);
        std::vector<domain::events::ActionEvent> events = found ? found->events : std::vector<domain::events::ActionEvent>{};
        const auto& d = descriptor(c.harness);
        const bool timed = d.batch_events && c.format == d.batch_events->format;
        domain::events::timings_from_output(events, run.stdout_lines, c.status, run.duration_ms,
                                            timed ? d.turn_markers() : domain::events::TurnMarkers::none, !timed);
        EXPECT_EQ(result.events, found ? std::optional(events) : std::nullopt);
        EXPECT_EQ(result.events_source, found ? std::optional(found->events_source) : std::nullopt);
        EXPECT_EQ(result.telemetry, c.telemetry);

        std::optional<FailureKind> kind;
        if (domain::signals::deferred_tool_from_output(text_out)) {
            kind = FailureKind::tool_deferred;
        } else if (auto signal = domain::signals::scan_events(domain::signals::family_of(c.harness), text_out)) {
            kind = signal->kind;
        } else if (c.status == Status::nonzero) {
            auto signal = domain::signals::scan_capture(domain::signals::family_of(c.harness), c.format, text_out, err);
            kind = signal ? std::optional(signal->kind) : std::nullopt;
        }
        EXPECT_EQ(result.failure_kind, kind);

        EXPECT_EQ(result.harness, c.harness);
        EXPECT_EQ(result.harness_id, c.harness);
        EXPECT_TRUE(result.available);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.exit_code, run.exit_code);
        EXPECT_EQ(result.duration_ms, run.duration_ms);
        EXPECT_EQ(result.stdout_text, text_out);
        EXPECT_EQ(result.stderr_text, err);
    }
}

// A launch whose standard output came in pieces that do not follow its lines:
// each line cut in two, the second half read 50 ms after the first.
ProcessRun launch_in_pieces(Status status, const std::string& out)
{
    ProcessRun run = launch(status, out);
    std::vector<CapturedLine> pieces;
    for (const CapturedLine& line : run.stdout_lines) {
        const std::size_t half = line.bytes.size() / 2;
        const auto later = line.elapsed_ms + 50;
        pieces.push_back(CapturedLine{line.elapsed_ms, line.observed_at, line.bytes.substr(0, half)});
        pieces.push_back(CapturedLine{later, platform::time::format_rfc3339_millis(launch_start_ms + later),
                                      line.bytes.substr(half)});
    }
    run.stdout_lines = std::move(pieces);
    return run;
}

// A live turn reads its lines as they come, up to a stop; the result is then
// built from that reading and the lines after the stop, and must be the
// result of reading the whole launch afterwards.
TEST(RunResultFromOutput, LinesReadLiveGiveTheResultOfReadingAfterwards)
{
    const struct {
        const char* harness;
        const char* file;
        OutputFormat format;
        Status status;
    } cases[] = {
        {"claude-code", "claude_code.jsonl", OutputFormat::stream_json, Status::ok},
        {"codex", "codex.jsonl", OutputFormat::json, Status::ok},
        {"opencode", "opencode.jsonl", OutputFormat::json, Status::ok},
        {"qwen", "qwen_array.json", OutputFormat::json, Status::ok},
        // What it reported as a failure is gathered as the lines come too.
        {"codex", "captured/codex/badkey.stdout", OutputFormat::json, Status::nonzero},
        {"qwen", "qwen_array_badkey.json", OutputFormat::json, Status::nonzero},
    };
    for (const auto& c : cases) {
        const std::string out = read_fixture(c.file);
        for (const bool in_pieces : {false, true}) {
            const ProcessRun run = in_pieces ? launch_in_pieces(c.status, out) : launch(c.status, out);
            const RunResult afterwards = result_of(c.harness, c.format, run);
            for (std::size_t live_lines = 0; live_lines <= 3; ++live_lines) {
                SCOPED_TRACE(fmt::format("{}, {} lines live, in pieces: {}", c.harness, live_lines, in_pieces));
                const auto& d = descriptor(c.harness);
                tavrin_core::io::runner::OutputReading reading(tavrin_core::io::runner::output_shape(d, c.format));
                std::string_view rest = out;
                std::vector<std::string> live_events;
                for (std::size_t i = 0; i < live_lines && !rest.empty(); ++i) {
                    const std::size_t end = std::min(rest.find('\n'), rest.size() - 1);
                    // The piece that completed the line gives its moment.
                    const CapturedLine& done = run.stdout_lines[in_pieces ? 2 * i + 1 : i];
                    const tavrin_core::io::runner::LineTime time{done.elapsed_ms, done.observed_at};
                    for (const auto& event : reading.add_line(rest.substr(0, end + 1), time)) {
                        live_events.push_back(event.kind);
                    }
                    rest.remove_prefix(end + 1);
                }
                auto read = std::move(reading).finish(run);
                ProcessRun handed = run;
                const RunResult live = RunResult::from_output(d, "/usr/bin/" + std::string(c.harness),
                                                              {std::string(c.harness), "-p", "hi"}, c.format,
                                                              std::move(handed), nullptr, 1, "hi", std::nullopt, &read);
                EXPECT_EQ(live, afterwards);
                // The events a line completed as it came are the result's first ones.
                ASSERT_LE(live_events.size(), live.events.value_or(std::vector<domain::events::ActionEvent>{}).size());
                for (std::size_t i = 0; i < live_events.size(); ++i) {
                    EXPECT_EQ(live_events[i], (*live.events)[i].kind);
                }
            }
        }
    }
}

// A control-server turn stands for the harness's output with its event log,
// read as one text, without lines read one by one: the result is still read
// from it.
TEST(RunResultFromOutput, AnOutputWithoutStampedLinesIsReadFromItsText)
{
    namespace run = tavrin_core::io::run;
    const std::string log = read_fixture("opencode.jsonl");
    const ProcessRun completed = run::capture_process_run(run::TurnCapture{
        .outcome = run::CaptureCompleted{},
        .duration_ms = 1200,
        .stdout_text = log,
        .started_at = std::string(launch_start),
        .finished_at = "2026-03-01T10:00:01.200Z",
    });
    ASSERT_TRUE(completed.stdout_lines.empty());
    const RunResult result = result_of("opencode", OutputFormat::json, completed);
    const auto used = domain::usage::usage_from_output(log);
    ASSERT_TRUE(used);
    EXPECT_EQ(result.usage, used->usage);
    EXPECT_EQ(result.usage_source, used->source);
    EXPECT_EQ(result.session_id, domain::events::session_id_from_output(log));
    ASSERT_TRUE(result.session_id);
    const auto found = domain::events::events_from_lines(log, OutputFormat::json);
    ASSERT_TRUE(found);
    EXPECT_EQ(result.events, found->events) << "untimed: the log's lines carry no moments";
    EXPECT_EQ(result.events_source, found->events_source);

    const std::string refused = R"({"type":"error","is_error":true,"result":"rate limit exceeded"})" "\n";
    const RunResult failed = result_of("opencode", OutputFormat::json,
                                       run::capture_process_run(run::TurnCapture{
                                           .outcome = run::CaptureFailed{"the server closed the stream"},
                                           .stdout_text = refused,
                                           .started_at = std::string(launch_start),
                                           .finished_at = std::string(launch_start),
                                       }));
    EXPECT_EQ(failed.status, Status::nonzero);
    EXPECT_EQ(failed.failure_kind, FailureKind::rate_limit);
    EXPECT_EQ(failed.failure_kind_source, "stdout");
}

TEST(RunResultFromOutput, AWholeDocumentCaptureIsReadAsOneValue)
{
    // A pretty-printed result spans lines none of which parses alone.
    const std::string out = "{\n  \"type\": \"result\",\n  \"result\": \"done\",\n  \"session_id\": \"s-1\",\n"
                            "  \"usage\": {\"input_tokens\": 7, \"output_tokens\": 3}\n}\n";
    const RunResult result = result_of("claude-code", OutputFormat::json, launch(Status::ok, out));
    EXPECT_EQ(result.session_id, "s-1");
    EXPECT_EQ(result.usage.input_tokens, 7U);
    EXPECT_EQ(result.usage.output_tokens, 3U);
    EXPECT_EQ(result.text, "done");

    // A run printed as one array is read by its elements.
    const std::string array = R"([{"type":"system","session_id":"s-2"},)"
                              R"({"type":"result","result":"ok","usage":{"input_tokens":5,"output_tokens":1}}])";
    const RunResult elements = result_of("qwen", OutputFormat::json, launch(Status::ok, array));
    EXPECT_EQ(elements.session_id, "s-2");
    EXPECT_EQ(elements.usage.input_tokens, 5U);
}

TEST(RunResultFromOutput, ALaunchThatNeverRanShowsOnlyItsError)
{
    auto schema = domain::structured::compile_schema(R"({"type":"object"})");
    ASSERT_TRUE(schema.has_value());
    ProcessRun run = launch(Status::spawn_error, "");
    run.error = "failed to spawn `codex`: No such file or directory (os error 2). Suggestion: check the binary exists and is executable (try `tavrin detect`)";
    run.exit_code.reset();

    for (const char* harness : {"codex", "goose"}) {
        SCOPED_TRACE(harness);
        const RunResult result = result_of(harness, OutputFormat::json, run, &*schema, 2);
        EXPECT_EQ(result.status, Status::spawn_error);
        EXPECT_FALSE(result.text);
        EXPECT_TRUE(result.usage.is_empty());
        EXPECT_FALSE(result.usage_source);
        EXPECT_FALSE(result.session_id);
        EXPECT_FALSE(result.events);
        EXPECT_EQ(result.error, run.error);
        EXPECT_EQ(result.schema_attempts, 2U);
        EXPECT_FALSE(result.structured);
        EXPECT_FALSE(result.schema_valid);
        EXPECT_FALSE(result.schema_error);
        EXPECT_FALSE(result.work);
    }
    // A harness that times its own turns keeps the start of the attempt.
    EXPECT_EQ(result_of("codex", OutputFormat::json, run, &*schema, 2).telemetry,
              ExecutionTelemetry{PartialInvocationTelemetry{"2026-03-01T10:00:00Z"}});
    EXPECT_EQ(result_of("codex", OutputFormat::json, run, &*schema, 0).telemetry, std::nullopt);
    EXPECT_EQ(result_of("goose", OutputFormat::json, run, &*schema, 2).telemetry, std::nullopt);
}

TEST(RunResultFromOutput, ErrorTextsNameTheRegistryIdAndTheCause)
{
    ProcessRun timed_out = launch(Status::timeout, "partial\n");
    timed_out.error = "`claude` exceeded the 90s timeout and was killed. Suggestion: raise --timeout or simplify the prompt";
    EXPECT_EQ(result_of("claude-code", OutputFormat::text, timed_out).error,
              "harness `claude-code` hit its tavrin deadline: `claude` exceeded the 90s timeout and was killed. "
              "Suggestion: raise --timeout or simplify the prompt");
    timed_out.error.reset();
    EXPECT_EQ(result_of("claude-code", OutputFormat::text, timed_out).error, std::nullopt);

    const std::string refusal = R"({"input_error_code":"input_too_large","message":"prompt too long"})";
    const RunResult refused = result_of("codex", OutputFormat::text, launch(Status::nonzero, "", "error: " + refusal + "\n"));
    EXPECT_EQ(refused.failure_kind, FailureKind::input_too_large);
    EXPECT_EQ(refused.failure_kind_source, "stderr");
    EXPECT_EQ(refused.error, "harness `codex` refused the request before running it: " + refusal);

    const std::string deferred =
        R"({"type":"result","result":"","stop_reason":"tool_deferred","deferred_tool_use":{"name":"Bash"},"usage":{"output_tokens":12}})"
        "\n";
    const RunResult deferral = result_of("claude-code", OutputFormat::stream_json, launch(Status::ok, deferred));
    EXPECT_EQ(deferral.failure_kind, FailureKind::tool_deferred) << "a deferral stays, work or not";
    EXPECT_EQ(deferral.failure_kind_source, "stdout");
    EXPECT_NE(deferral.error->find("harness `claude-code` deferred a `Bash` tool call instead of executing it"), std::string::npos)
        << *deferral.error;
}

TEST(RunResultFromOutput, ACleanExitWithWorkDropsAFailureSignalButNotWithout)
{
    const std::string with_work =
        R"({"type":"result","is_error":true,"result":"rate limit exceeded","usage":{"output_tokens":12}})" "\n";
    const std::string without_work = R"({"type":"result","is_error":true,"result":"rate limit exceeded"})" "\n";

    const RunResult worked = result_of("goose", OutputFormat::stream_json, launch(Status::ok, with_work));
    EXPECT_FALSE(worked.failure_kind);
    EXPECT_FALSE(worked.failure_kind_source);
    const RunResult idle = result_of("goose", OutputFormat::stream_json, launch(Status::ok, without_work));
    EXPECT_EQ(idle.failure_kind, FailureKind::rate_limit);
    EXPECT_EQ(idle.failure_kind_source, "stdout");
    const RunResult failed_exit = result_of("goose", OutputFormat::stream_json, launch(Status::ok, with_work, "", 3));
    EXPECT_EQ(failed_exit.failure_kind, FailureKind::rate_limit) << "only exit code 0 is a clean exit";
}

TEST(RunResultFromOutput, AFailedRunRecordsWhetherItDidWork)
{
    const std::string tool_call =
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Read","input":{}}]}})" "\n";
    struct Row {
        const char* name;
        Status status;
        std::string out;
        std::optional<RunWork> work;
    };
    const Row rows[] = {
        {"nonzero, nothing done", Status::nonzero, "plain words\n", RunWork::none},
        {"nonzero after a tool call", Status::nonzero, tool_call, RunWork::done},
        {"timed out after a tool call", Status::timeout, tool_call, RunWork::done},
        {"cancelled, nothing done", Status::cancelled, "", RunWork::none},
        {"ok never records work", Status::ok, tool_call, std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(result_of("goose", OutputFormat::stream_json, launch(row.status, row.out)).work, row.work) << row.name;
    }
}

// A harness that exited with a failing code before it did anything ran
// nothing: not a tool, not a token, and no answer but the error it printed.
// Its error is its own last word: the last error of its output stream, else
// the last lines of its standard error, else just its exit.
TEST(RunResultWithoutWork, AFailingExitThatShowsNothingIsToldInTheHarnesssWords)
{
    const std::string codex_unset_key =
        "{\"type\":\"thread.started\",\"thread_id\":\"t-1\"}\n{\"type\":\"turn.started\"}\n"
        "{\"type\":\"error\",\"message\":\"Missing environment variable: `FAKE_API_KEY`.\"}\n"
        "{\"type\":\"turn.failed\",\"error\":{\"message\":\"Missing environment variable: `FAKE_API_KEY`.\"}}\n";
    const std::string retried_then_failed =
        "{\"type\":\"error\",\"message\":\"Reconnecting... 1/1\"}\n"
        "{\"type\":\"turn.failed\",\"error\":{\"message\":\"stream disconnected\"}}\n";
    const std::string opencode_error =
        "{\"type\":\"error\",\"error\":{\"name\":\"ProviderInitError\",\"data\":{\"message\":\"no provider\"}}}\n";
    const std::string answered = "{\"type\":\"result\",\"result\":\"the file is written\"}\n";
    // codex retried its stream, then answered; and answered, then failed.
    const std::string paris = "{\"type\":\"item.completed\",\"item\":{\"id\":\"item_1\",\"type\":\"agent_message\","
                              "\"text\":\"Paris is the capital of France.\"}}\n";
    const std::string retried_then_answered =
        "{\"type\":\"thread.started\",\"thread_id\":\"t-1\"}\n{\"type\":\"turn.started\"}\n"
        "{\"type\":\"error\",\"message\":\"Reconnecting... 1/5 (stream disconnected before completion)\"}\n" + paris;
    const std::string answered_then_failed =
        "{\"type\":\"turn.started\"}\n" + paris +
        "{\"type\":\"turn.failed\",\"error\":{\"message\":\"stream disconnected\"}}\n";
    const std::string plugin_failed =
        "{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":true,\"result\":\"Failed to load plugin "
        "\u00b7 boom\"}\n";
    const std::string tool_call =
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Read","input":{}}]}})" "\n";
    const std::string nothing = "harness `codex` exited with code 1 having done nothing";
    struct Row {
        const char* name;
        const char* harness;
        OutputFormat format;
        ProcessRun run;
        std::optional<std::string> error;  // none: it did something, or did not exit failing
    };
    const Row rows[] = {
        {"a configuration that does not parse", "codex", OutputFormat::json,
         launch(Status::nonzero, "", "WARNING: proceeding\nError loading config.toml: unclosed array\n\n"),
         nothing + ": WARNING: proceeding Error loading config.toml: unclosed array"},
        {"an error on the stream beats standard error", "codex", OutputFormat::json,
         launch(Status::nonzero, codex_unset_key, "Reading additional input from stdin...\n"),
         nothing + ": Missing environment variable: `FAKE_API_KEY`."},
        {"the last error is the one told", "codex", OutputFormat::json, launch(Status::nonzero, retried_then_failed),
         nothing + ": stream disconnected"},
        {"an error object nesting its message", "opencode", OutputFormat::json,
         launch(Status::nonzero, opencode_error, "", 2),
         "harness `opencode` exited with code 2 having done nothing: no provider"},
        {"a harness that said nothing", "codex", OutputFormat::json, launch(Status::nonzero, "", " \n"), nothing},
        {"a standard error that shows nothing", "codex", OutputFormat::json,
         launch(Status::nonzero, "", "\u202E\n\x1b[0m\n"), nothing},
        {"an error result is no answer", "claude-code", OutputFormat::stream_json,
         launch(Status::nonzero, read_fixture("claude_refused_hex_ids.jsonl")),
         "harness `claude-code` exited with code 1 having done nothing: API Error: Connection error."},
        {"an answer without an error", "claude-code", OutputFormat::stream_json, launch(Status::nonzero, answered),
         std::nullopt},
        {"an answer after a retry notice", "codex", OutputFormat::json, launch(Status::nonzero, retried_then_answered),
         std::nullopt},
        {"an answer, then a failed turn", "codex", OutputFormat::json, launch(Status::nonzero, answered_then_failed),
         std::nullopt},
        {"an error result whose text is its error", "claude-code", OutputFormat::stream_json,
         launch(Status::nonzero, plugin_failed),
         "harness `claude-code` exited with code 1 having done nothing: Failed to load plugin \u00b7 boom"},
        {"a tool call", "claude-code", OutputFormat::stream_json, launch(Status::nonzero, tool_call, "boom"),
         std::nullopt},
        {"a failure kind says more", "codex", OutputFormat::json,
         launch(Status::nonzero, read_fixture("captured/codex/badkey.stdout")), std::nullopt},
        {"a clean exit", "codex", OutputFormat::json, launch(Status::ok, ""), std::nullopt},
        {"a time-out", "codex", OutputFormat::json, launch(Status::timeout, ""), std::nullopt},
    };
    for (const Row& row : rows) {
        const RunResult result = result_of(row.harness, row.format, row.run);
        EXPECT_EQ(tavrin_core::io::run::without_work_error(result), row.error) << row.name;
        if (row.error) {
            EXPECT_EQ(result.work, RunWork::none) << row.name;
        }
    }

    // A run known by its report carries its standard error as its error:
    // that comes after the stream's own error and before the raw tail.
    RunResult reported = result_of("codex", OutputFormat::json, launch(Status::nonzero, "", "raw tail\n"));
    reported.error = "Error loading config.toml: unclosed array";
    EXPECT_EQ(tavrin_core::io::run::without_work_error(reported), nothing + ": Error loading config.toml: unclosed array");
    reported.error = "\u202E";
    EXPECT_EQ(tavrin_core::io::run::without_work_error(reported), nothing + ": raw tail")
        << "an error that shows nothing is passed over";
    RunResult streamed = result_of("codex", OutputFormat::json, launch(Status::nonzero, codex_unset_key));
    streamed.error = "Reading additional input from stdin...";
    EXPECT_EQ(tavrin_core::io::run::without_work_error(streamed), nothing + ": Missing environment variable: `FAKE_API_KEY`.");

    // A harness killed by a signal is said to be, where this process saw it.
    ProcessRun killed = launch(Status::nonzero, "", "", 128 + SIGKILL);
    killed.signal = SIGKILL;
    EXPECT_EQ(tavrin_core::io::run::without_work_error(result_of("codex", OutputFormat::json, killed)),
              "harness `codex` was killed by signal 9 (SIGKILL) having done nothing");
    EXPECT_EQ(tavrin_core::io::run::without_work_error(
                  result_of("codex", OutputFormat::json, launch(Status::nonzero, "", "", 128 + SIGSEGV))),
              "harness `codex` exited with code 139 having done nothing");
}

// Every run that did not succeed carries its harness's own words, whatever
// its failure kind: its output's error, else its recorded error, else its
// standard error; a run that answered beside an error event keeps that
// event as its error, and a run that succeeded carries none.
TEST(RunResultWithoutWork, EveryFailedCandidateCarriesItsHarnesssWords)
{
    const std::string qwen_no_key =
        "{\"type\":\"result\",\"subtype\":\"error_during_execution\",\"is_error\":true,\"error\":{\"message\":"
        "\"Missing API key for OpenAI-compatible auth. Set the 'OPENAI_API_KEY' environment variable.\"}}\n";
    const std::string answered_after_retry =
        "{\"type\":\"error\",\"message\":\"Reconnecting... 1/5\"}\n"
        "{\"type\":\"item.completed\",\"item\":{\"id\":\"i\",\"type\":\"agent_message\",\"text\":\"Paris.\"}}\n";
    struct Row {
        const char* name;
        const char* harness;
        OutputFormat format;
        ProcessRun run;
        std::optional<std::string> error;
    };
    const std::string not_logged_in =
        "{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":true,\"result\":\"Not logged in \u00b7 Please "
        "run /login\"}\n";

    // What a harness says may be hostile: a line of a megabyte, escapes that
    // steer a terminal, a key it was handed and echoes back.
    const std::string megabyte_line = "Error: " + std::string(1'000'000, 'E') + "\n";
    const std::string steering = std::string("\x1b[2J\x1b]0;PWNED\x07 nul:") + '\0' + " \u202Eevil\n";
    const std::vector<std::pair<std::string, std::string>> handed = {{"OPENAI_API_KEY", "sk-proj-handed0123456789"},
                                                                     {"QWEN_TOKEN", "sk-abc"}};
    platform::text::remember_secrets(handed);
    test_support::ScopedEnv inherited("QUORVEL_TEST_INHERITED_API_KEY", "sk-ant-inherited0123456789");
    test_support::ScopedEnv model("OPENAI_MODEL", "qwen3-coder-plus-long-name");
    const std::string echoed_key =
        "{\"type\":\"result\",\"is_error\":true,\"result\":\"API Error: 401 Incorrect API key provided: "
        "sk-proj-handed0123456789\"}\n";
    const std::string forbidden_answer =
        "{\"type\":\"item.completed\",\"item\":{\"id\":\"i\",\"type\":\"agent_message\",\"text\":\"The endpoint "
        "now returns 403 Forbidden for anonymous users, as asked.\"}}\n";

    const std::string crush_nothing = "harness `crush` exited with code 1 having done nothing: ";
    const Row rows[] = {
        {"auth, an error result", "claude-code", OutputFormat::stream_json, launch(Status::nonzero, not_logged_in),
         "Not logged in \u00b7 Please run /login"},
        {"auth, said on the stream", "qwen", OutputFormat::stream_json, launch(Status::nonzero, qwen_no_key),
         "Missing API key for OpenAI-compatible auth. Set the 'OPENAI_API_KEY' environment variable."},
        {"auth, said on standard error", "crush", OutputFormat::text,
         launch(Status::nonzero, "", "starting\nError: 401 Unauthorized: missing API key\n"),
         "starting Error: 401 Unauthorized: missing API key"},
        {"auth, the real codex's capture", "codex", OutputFormat::json,
         launch(Status::nonzero, read_fixture("captured/codex/badkey.stdout")),
         "unexpected status 401 Unauthorized: Incorrect API key provided: dummy. You can find your API key at "
         "https://platform.openai.com/account/api-keys., url: http://127.0.0.1:45803/v1/responses"},
        {"auth, said on standard output alone", "crush", OutputFormat::text,
         launch(Status::nonzero, "Error: 401 Unauthorized: missing API key\n"),
         "Error: 401 Unauthorized: missing API key"},
        {"an answer beside an error event", "codex", OutputFormat::json,
         launch(Status::nonzero, answered_after_retry), "Reconnecting... 1/5"},
        {"a clean exit says nothing", "codex", OutputFormat::json, launch(Status::ok, answered_after_retry, "noise"),
         std::nullopt},
        {"a megabyte line on standard error, cut", "crush", OutputFormat::text,
         launch(Status::nonzero, "", megabyte_line), crush_nothing + "Error: " + std::string(393, 'E') + "\u2026"},
        {"escapes, NUL and a right-to-left override, gone", "crush", OutputFormat::text,
         launch(Status::nonzero, "", steering), crush_nothing + "nul: evil"},
        {"a key a table handed over, echoed", "claude-code", OutputFormat::stream_json,
         launch(Status::nonzero, echoed_key), "API Error: 401 Incorrect API key provided: [masked]"},
        {"a key from the environment, echoed", "crush", OutputFormat::text,
         launch(Status::nonzero, "", "401: bad key sk-ant-inherited0123456789\n"), "401: bad key [masked]"},
        {"a bearer token in a debug dump", "crush", OutputFormat::text,
         launch(Status::nonzero, "", "> Authorization: Bearer sk-or-v1-0123456789abcdef\n< 401\n"),
         "> Authorization: Bearer [masked] < 401"},
        {"a short value and a model name stay readable", "crush", OutputFormat::text,
         launch(Status::nonzero, "", "model qwen3-coder-plus-long-name refused token sk-abc\n"),
         crush_nothing + "model qwen3-coder-plus-long-name refused token sk-abc"},
        {"an answer that mentions 403 is no error", "codex", OutputFormat::json,
         launch(Status::nonzero, forbidden_answer), std::nullopt},
        {"rate limit, codex's error event", "codex", OutputFormat::json,
         launch(Status::nonzero,
                "{\"type\":\"error\",\"message\":\"unexpected status 429 Too Many Requests\"}\n"
                "{\"type\":\"turn.failed\",\"error\":{\"message\":\"exceeded retry limit, last status: 429\"}}\n"),
         "exceeded retry limit, last status: 429"},
        {"auth, a line of standard output that is no JSON", "codex", OutputFormat::json,
         launch(Status::nonzero, "{\"type\":\"thread.started\",\"thread_id\":\"t-1\"}\nError: 403 Forbidden\n"),
         "Error: 403 Forbidden"},
        {"quota, an error line without a message", "goose", OutputFormat::stream_json,
         launch(Status::nonzero, "{\"is_error\":true,\"api_error_status\":429}\n"),
         "{\"is_error\":true,\"api_error_status\":429}"},
    };
    for (const Row& row : rows) {
        const RunResult result = result_of(row.harness, row.format, row.run);
        EXPECT_EQ(tavrin_core::io::run::candidate_error(result), row.error) << row.name;
    }


    // An error of tavrin-core's own (why the launch failed, a deadline)
    // stays the candidate's error; a harness stopped at its deadline has
    // what it said before it was stopped after it.
    ProcessRun spawn = launch(Status::spawn_error, "");
    spawn.error = "could not start `crush`: No such file or directory (os error 2)";
    EXPECT_EQ(tavrin_core::io::run::candidate_error(result_of("crush", OutputFormat::text, spawn)), spawn.error);
    ProcessRun hung = launch(Status::timeout,
                             "{\"type\":\"error\",\"message\":\"Reconnecting... 2/5 (stream disconnected)\"}\n");
    hung.error = "`codex` exceeded the 2s timeout and was killed.";
    EXPECT_EQ(tavrin_core::io::run::candidate_error(result_of("codex", OutputFormat::json, hung)),
              "harness `codex` hit its tavrin deadline: `codex` exceeded the 2s timeout and was killed.\n"
              "codex said: Reconnecting... 2/5 (stream disconnected)");
    hung.stdout_lines.clear();
    hung.stdout_text.clear();
    EXPECT_EQ(tavrin_core::io::run::candidate_error(result_of("codex", OutputFormat::json, hung)),
              "harness `codex` hit its tavrin deadline: `codex` exceeded the 2s timeout and was killed.");
}

// A harness of JSON output that answered, and whose events reported no
// failure, answers its turn whatever its exit code and whatever its answer
// names: its failure kind is only ever what it reported as a failure.
TEST(RunResultFromOutput, AnAnswerNeverDecidesAFailureKind)
{
    const auto answer = [](std::string_view text) {
        return "{\"type\":\"item.completed\",\"item\":{\"id\":\"item_1\",\"type\":\"agent_message\",\"text\":\""
               + std::string(text) + "\"}}\n";
    };
    const std::string started = "{\"type\":\"thread.started\",\"thread_id\":\"t-1\"}\n{\"type\":\"turn.started\"}\n";
    const std::string forbidden = "The endpoint now returns 403 Forbidden for anonymous users, as asked.";
    const std::string rate_limit = "I added a 429 rate limit to the API and wrote hello.txt.";
    const std::string notice =
        "{\"type\":\"error\",\"message\":\"Reconnecting... 1/5 (unexpected status 401 Unauthorized)\"}\n";
    const std::string completed = "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":0,\"output_tokens\":0}}\n";
    const std::string too_many = "{\"type\":\"error\",\"message\":\"unexpected status 429 Too Many Requests\"}\n"
                                 "{\"type\":\"turn.failed\",\"error\":{\"message\":\"unexpected status 429 Too Many "
                                 "Requests\"}}\n";
    struct Row {
        const char* name;
        const char* harness;
        OutputFormat format;
        ProcessRun run;
        std::optional<FailureKind> kind;
        std::optional<std::string> source;
    };
    const Row rows[] = {
        {"an answer naming 403 Forbidden", "codex", OutputFormat::json,
         launch(Status::nonzero, started + answer(forbidden)), std::nullopt, std::nullopt},
        {"an answer naming a 429 rate limit", "codex", OutputFormat::json,
         launch(Status::nonzero, started + answer(rate_limit)), std::nullopt, std::nullopt},
        {"a retry notice, the answer, a completed turn", "codex", OutputFormat::json,
         launch(Status::nonzero, started + notice + answer("Done.") + completed), std::nullopt, std::nullopt},
        {"an answer, and standard error naming 401", "codex", OutputFormat::json,
         launch(Status::nonzero, started + answer(forbidden), "ERROR: unexpected status 401 Unauthorized\n"),
         std::nullopt, std::nullopt},
        {"an answer after a notice never recovered from", "codex", OutputFormat::json,
         launch(Status::nonzero, started + notice + answer("Done.")), FailureKind::auth, "stdout"},
        {"a 429 error event", "codex", OutputFormat::json, launch(Status::nonzero, started + too_many),
         FailureKind::rate_limit, "stdout"},
        {"no answer, standard error naming 401", "codex", OutputFormat::json,
         launch(Status::nonzero, started, "ERROR: unexpected status 401 Unauthorized\n"), FailureKind::auth, "stderr"},
        {"the real codex without its key", "codex", OutputFormat::json,
         launch(Status::nonzero, read_fixture("captured/codex/badkey.stdout"),
                read_fixture("captured/codex/badkey.stderr")),
         FailureKind::auth, "stdout"},
        {"a plain-text harness's answer is its output", "crush", OutputFormat::text,
         launch(Status::nonzero, forbidden + "\n"), FailureKind::auth, "stdout"},
    };
    for (const Row& row : rows) {
        const RunResult result = result_of(row.harness, row.format, row.run);
        EXPECT_EQ(result.failure_kind, row.kind) << row.name;
        EXPECT_EQ(result.failure_kind_source, row.source) << row.name;
        if (!row.kind) {
            // It answered: not a run that did nothing, and nothing to fall
            // through for.
            EXPECT_TRUE(result.text && !result.text->empty()) << row.name;
            EXPECT_EQ(tavrin_core::io::run::without_work_error(result), std::nullopt) << row.name;
        }
    }
}

TEST(RunResultFromOutput, CodexCostIsEstimatedOnlyForItsOneModel)
{
    const std::string out = R"({"type":"turn.completed","usage":{"input_tokens":1000,"cached_input_tokens":400,"output_tokens":200}})" "\n";
    const RunResult estimated = result_of("codex", OutputFormat::json, launch(Status::ok, out), nullptr, 1, "gpt-5-codex");
    ASSERT_TRUE(estimated.usage.cost_usd);
    EXPECT_DOUBLE_EQ(*estimated.usage.cost_usd, (600 * 1.25 + 400 * 0.125 + 200 * 10.0) / 1000000);
    EXPECT_FALSE(result_of("codex", OutputFormat::json, launch(Status::ok, out), nullptr, 1, "gpt-5").usage.cost_usd);
    EXPECT_FALSE(result_of("goose", OutputFormat::json, launch(Status::ok, out), nullptr, 1, "gpt-5-codex").usage.cost_usd);

    const std::string priced = R"({"type":"turn.completed","usage":{"input_tokens":1000,"output_tokens":200},"total_cost_usd":0.5})" "\n";
    const RunResult reported = result_of("codex", OutputFormat::json, launch(Status::ok, priced), nullptr, 1, "gpt-5-codex");
    EXPECT_EQ(reported.usage.cost_usd, 0.5) << "a reported cost is kept";
}

TEST(RunResultFromOutput, ASchemaAnswerThatDoesNotConformIsKeptWithItsErrors)
{
    auto schema = domain::structured::compile_schema(R"({"type":"object","required":["a","b"]})");
    ASSERT_TRUE(schema.has_value());
    const RunResult result = result_of("goose", OutputFormat::text, launch(Status::ok, "{\"c\": 1}\n"), &*schema, 3);
    ASSERT_TRUE(result.structured);
    EXPECT_EQ(*result.structured, domain::events::parse_json_text(R"({"c":1})"));
    EXPECT_EQ(result.schema_valid, false);
    EXPECT_EQ(result.schema_attempts, 3U);
    const auto errors = schema->validate(*result.structured);
    ASSERT_GE(errors.size(), 2U);
    EXPECT_EQ(result.schema_error, fmt::to_string(fmt::join(errors, "; ")));

    const RunResult valid = result_of("goose", OutputFormat::text, launch(Status::ok, "{\"a\": 1, \"b\": 2}\n"), &*schema);
    EXPECT_EQ(valid.schema_valid, true);
    EXPECT_FALSE(valid.schema_error);

    const RunResult nothing = result_of("goose", OutputFormat::text, launch(Status::nonzero, "no json here\n"), &*schema);
    EXPECT_FALSE(nothing.structured);
    EXPECT_EQ(nothing.schema_error, std::string(domain::structured::nothing_extracted));

    const RunResult timed_out = result_of("goose", OutputFormat::text, launch(Status::timeout, "{\"a\": 1, \"b\": 2}\n"), &*schema);
    EXPECT_FALSE(timed_out.schema_valid) << "an answer cut short is not judged";
}

TEST(RunResultNewUnrun, APlannedHarnessHasOnlyItsPlan)
{
    const RunResult planned = RunResult::new_unrun("codex", "/usr/bin/codex", false, {"codex", "exec"},
                                                   OutputFormat::json, "hi", "gpt-5");
    RunResult expected;
    expected.harness = "codex";
    expected.harness_id = "codex";
    expected.bin = "/usr/bin/codex";
    expected.available = false;
    expected.status = Status::planned;
    expected.command = {"codex", "exec"};
    expected.output_format = OutputFormat::json;
    expected.prompt = "hi";
    expected.model = "gpt-5";
    EXPECT_EQ(planned, expected);
}

}  // namespace
