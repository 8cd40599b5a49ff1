// Writing history: session logs, dated index segments and pointer lines, read
// back by the reader; torn tails; concurrent writers in separate processes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io/history/run_draft.hpp"
#include "domain/history/slug.hpp"
#include "io/history/history_reader.hpp"
#include "io/history/history_writer.hpp"
#include "json/parse.hpp"
#include "process/process.hpp"
#include "time/rfc3339.hpp"
#include "uuid/uuid.hpp"
#include "file_bytes.hpp"
#include "scoped_env.hpp"
#include "scratch_dir.hpp"

using test_support::ScratchDir;
namespace {

namespace fs = std::filesystem;
using namespace tavrin_core::domain::history;
using tavrin_core::domain::config::PermissionMode;
using tavrin_core::domain::events::ActionEvent;
using tavrin_core::domain::events::Status;
using tavrin_core::domain::events::TimingSource;
using tavrin_core::domain::events::ToolCallStatus;
using tavrin_core::domain::signals::FailureKind;
using tavrin_core::domain::usage::Millis;
using tavrin_core::io::history::HistoryWriter;
using tavrin_core::io::history::read_history_file;
using tavrin_core::io::history::resolve_history_dir;
using tavrin_core::io::run::PartialInvocationTelemetry;
using tavrin_core::io::run::ProviderMeasuredTelemetry;
using tavrin_core::io::run::RunResult;
using tavrin_core::io::run::StdoutObservedTelemetry;

using test_support::read_bytes;
using test_support::ScopedEnv;

// Drives the history writer in scratch directories and checks what it leaves on disk: one log per
// session, index segments split by day, and an optional pointer file. A test opens a writer,
// obtains a run id from the pointer call or mints one, and appends events and the run under that
// id. The files are then checked as raw lines, through the history reader, and by following index
// entries into the logs. The concurrency tests form a pair: the parent starts this same binary
// several times with a variable that switches the child test on.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    // getline removes the newline, so a byte length computed from one of these lines needs one
    // added. A final newline does not produce an extra empty line, while blank lines in between
    // are kept.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<fs::path> files_in(const fs::path& dir)
{
    std::vector<fs::path> files;
    // A missing folder counts as empty, so a test can assert that no index was written without
    // first checking that the folder exists.
    if (fs::exists(dir)) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            files.push_back(entry.path());
        }
    }
    // Directory iteration has no defined order; sorting lets tests compare the list with a literal
    // one.
    std::sort(files.begin(), files.end());
    return files;
}

// The times span exactly the stated 100 ms and the call id is derived from the index, so index 0
// gives call-0. The timing source stays unset unless a test passes one, because its presence
// affects which telemetry and schema version fit.
ActionEvent tool_call(std::uint64_t index, std::optional<TimingSource> source = std::nullopt)
{
    return ActionEvent{.kind = "tool_call",
                       .name = "Bash",
                       .index = index,
                       .tool_call_id = "call-" + std::to_string(index),
                       .started_at = "2026-01-01T00:00:00.000Z",
                       .finished_at = "2026-01-01T00:00:00.100Z",
                       .duration_ms = 100,
                       .status = ToolCallStatus::completed,
                       .timing_source = source};
}

ActionEvent message(std::uint64_t index, const char* text)
{
    return ActionEvent{.kind = "message", .output = text, .index = index};
}

// A clean 1000 ms run without telemetry or events. Whether that is enough depends on the harness:
// the tests below have it accepted for claude-code and refused for codex, which must bring timing
// when it ends ok.
RunResult result_for(const char* harness)
{
    RunResult result;
    result.harness = harness;
    result.harness_id = harness;
    result.status = Status::ok;
    result.duration_ms = 1000;
    result.text = "done";
    return result;
}

HistoryWriter open_writer(const fs::path& dir, const char* session = "My Task")
{
    auto writer = HistoryWriter::open(dir / "history", dir / "work", session, {{"team", "core"}});
    // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns a writer.
    EXPECT_TRUE(writer) << writer.error().message;
    return std::move(*writer);
}

// Every index entry of the store names a whole line of its log. Blank lines
// are allowed: two appenders may both see the other's line half-written and
// end it, which leaves an empty line but never splits one. Fragments left by
// a writer that died are allowed only where a test made them.
enum class Torn { absent, allowed };

void expect_index_points_at_lines(const fs::path& history, Torn torn = Torn::absent)
{
    for (const fs::path& segment : files_in(history / ".index.d")) {
        const std::string text = read_bytes(segment);
        // Even a segment that contains a torn fragment must end in a newline, since the append
        // that followed it finished its own line.
        ASSERT_TRUE(text.empty() || text.back() == '\n') << segment;
        for (const std::string& line : lines_of(text)) {
            if (line.empty()) {
                continue;
            }
            auto entry = platform::json::parse(line);
            // A fragment is passed over only on request; elsewhere a line that does not parse
            // means that an append was split or cut short.
            if (!entry && torn == Torn::allowed) {
                continue;
            }
            ASSERT_TRUE(entry) << segment << ": " << line;
            // The session path in an entry is relative to the store, so the log is found without
            // knowing which writer or project made it.
            const std::string log = read_bytes(history / (*entry)["session_path"].get<std::string>());
            const auto offset = (*entry)["offset"].get<std::uint64_t>();
            const auto length = (*entry)["length"].get<std::uint64_t>();
            // Checked before the cut because substr silently shortens a range that runs past the
            // end, which would hide a length that is too large.
            ASSERT_LE(offset + length, log.size()) << line;
            const std::string pointed = log.substr(offset, length);
            // The recorded length includes the line's newline. An entry that left it out would end
            // on the closing brace and fail here.
            ASSERT_EQ(pointed.back(), '\n') << line;
            auto record = platform::json::parse(pointed);
            ASSERT_TRUE(record) << pointed;
            const bool is_run = (*entry)["kind"] == "run";
            EXPECT_EQ((*record)["type"], is_run ? "run" : "event") << line;
            // Runs are identified by history_id and events by run_id, in the entry and in the log
            // line alike, so the kind decides which pair is compared. This catches an offset that
            // lands on a whole line belonging to another run.
            EXPECT_EQ(is_run ? (*record)["history_id"] : (*record)["run_id"],
                      is_run ? (*entry)["history_id"] : (*entry)["run_id"])
                << line;
        }
    }
}

TEST(HistoryWriterDirectory, ResolvedFromExplicitTextOrLocalState)
{
    ScopedEnv local("LOCALAPPDATA", "/local");
    EXPECT_EQ(resolve_history_dir("/given"), fs::path("/given"));
    // An empty explicit text counts as not given and falls through to the environment, just like
    // no value at all.
    EXPECT_EQ(resolve_history_dir(""), fs::path("/local/tavrin/history"));
    EXPECT_EQ(resolve_history_dir(std::nullopt), fs::path("/local/tavrin/history"));
    // Set but empty is treated like unset here too: the lookup moves on to XDG_STATE_HOME instead
    // of building a path from an empty base.
    ScopedEnv empty_local("LOCALAPPDATA", "");
    ScopedEnv state("XDG_STATE_HOME", "/state");
    EXPECT_EQ(resolve_history_dir(""), fs::path("/state/tavrin/history"));
    ScopedEnv no_local("LOCALAPPDATA", nullptr);
    ScopedEnv no_state("XDG_STATE_HOME", nullptr);
    ScopedEnv no_home("HOME", nullptr);
    // With none of the variables and no home directory there is no default, so callers must be
    // ready for an empty result. An explicit directory still works, as the next line shows.
    EXPECT_EQ(resolve_history_dir(""), std::nullopt);
    EXPECT_EQ(resolve_history_dir("/given"), fs::path("/given"));
}

TEST(HistoryWriterOpen, CreatesPrivateDirectoriesButNoLog)
{
    ScratchDir dir;
    HistoryWriter writer = open_writer(dir.path());
    EXPECT_EQ(writer.session_slug(), "my-task");
    EXPECT_EQ(writer.project(), (dir.path() / "work").native());
    EXPECT_EQ(writer.project_slug(), project_slug((dir.path() / "work").native()));
    EXPECT_TRUE(writer.stem().starts_with("my-task-")) << writer.stem();
    // The process id ends the stem, so processes that run at the same time with the same session
    // name write to different logs.
    EXPECT_TRUE(writer.stem().ends_with("-" + std::to_string(::getpid()))) << writer.stem();
    // The relative form always uses a forward slash and is what the index stores; the next check
    // covers the same log as a full path.
    EXPECT_EQ(writer.session_path(), writer.project_slug() + "/" + writer.stem() + ".jsonl");
    EXPECT_EQ(writer.session_log_path(), dir.path() / "history" / writer.project_slug() / (writer.stem() + ".jsonl"));
    // Opening makes the folders only. The log appears with the first append, so a session that
    // records nothing leaves no empty file.
    EXPECT_FALSE(fs::exists(writer.session_log_path()));
    for (const fs::path& made : {dir.path() / "history", dir.path() / "history" / writer.project_slug()}) {
        struct stat info {};
        ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
        // The mask keeps the permission bits and drops the file type bits that st_mode also holds.
        // Only the owner may enter either folder.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
    }

    // A working directory whose slug is `..` cannot name a project folder.
    auto refused = HistoryWriter::open(dir.path() / "history", "/..", "s", {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.ends_with("` cannot name a session file in the store"))
        << refused.error().message;
}

// Whoever could plant a folder or a link in the store could read or forge
// its history: a folder of the store that others could change is refused.
TEST(HistoryWriterOpen, FoldersOthersCouldChangeAreRefused)
{
    ScratchDir dir;
    const fs::path state = dir.path() / "state";
    ScopedEnv local("LOCALAPPDATA", state.c_str());
    const fs::path history = state / "tavrin" / "history";
    const fs::path project = history / project_slug((dir.path() / "work").native());
    // Each row plants one folder or link at a different depth below the state directory, and the
    // expected message is the planted path followed by the row's text.
    const struct {
        const char* name;
        fs::path planted;
        fs::perms mode;  // none: a link to a folder elsewhere
        const char* refusal;
    } rows[] = {
        {"a link for tavrin/", state / "tavrin", fs::perms::none, " is a symbolic link"},
        {"history/ writable by others", history, fs::perms::all, " is writable by others (mode 0777)"},
        {"a link for the project's folder", project, fs::perms::none, " is a symbolic link"},
    };
    for (const auto& row : rows) {
        // Clears what the previous row planted, and any folders made since, so that only this
        // row's entry can cause the refusal. Removing a tree deletes a link itself and not the
        // folder it leads to.
        fs::remove_all(state);
        fs::remove_all(dir.path() / "theirs");
        fs::create_directories(row.planted.parent_path());
        fs::create_directory(dir.path() / "theirs");
        if (row.mode == fs::perms::none) {
            fs::create_directory_symlink(dir.path() / "theirs", row.planted);
        } else {
            fs::create_directory(row.planted);
            // The mode is set in a separate step because the mode of a newly created directory is
            // reduced by the process umask, which would usually take away the write permission
            // this row depends on.
            fs::permissions(row.planted, row.mode);
        }
        auto refused = HistoryWriter::open(*resolve_history_dir(std::nullopt), dir.path() / "work", "s", {});
        ASSERT_FALSE(refused) << row.name;
        EXPECT_EQ(refused.error().message, row.planted.string() + row.refusal) << row.name;
        // The refusal has to come before anything is created through the link, so the folder it
        // leads to must still be empty.
        EXPECT_TRUE(fs::is_empty(dir.path() / "theirs")) << row.name;
    }

    // The index's folder, made on the first append.
    fs::remove_all(state);
    auto writer = HistoryWriter::open(*resolve_history_dir(std::nullopt), dir.path() / "work", "s", {});
    ASSERT_TRUE(writer) << writer.error().message;
    // Planted after opening, which has already succeeded, because the index folder is not looked
    // at until something is appended. The target folder is still there from the last row; only the
    // link to it went with the state directory.
    fs::create_directory_symlink(dir.path() / "theirs", history / ".index.d");
    // No pointer file is set, so the inner call serves only to supply a run id.
    auto appended = writer->append_event(writer->append_pointer_line("codex"), "codex", message(1, "hi"));
    ASSERT_FALSE(appended);
    // The stage tells the caller which part of the append failed, here the index and not the
    // session log.
    EXPECT_EQ(appended.error().stage, tavrin_core::io::history::EventAppendError::Stage::index);
    EXPECT_EQ(appended.error().message, (history / ".index.d").string() + " is a symbolic link");
    EXPECT_TRUE(fs::is_empty(dir.path() / "theirs"));
}

TEST(HistoryWriterRoundTrip, EveryTimingShapeReadsBack)
{
    struct Shape {
        const char* name;
        const char* harness;
        Status status;
        std::optional<FailureKind> failure_kind;
        std::optional<tavrin_core::io::run::ExecutionTelemetry> telemetry;
        std::vector<ActionEvent> events;
        const char* version;
    };
    // The last column is the schema version the writer must choose from the record's content: 1.3
    // for partial timing, 1.2 for observed timing, 1.1 for the rest. In the first row the model
    // and tool times, 600 + 300 = 900, fit the 1000 ms duration, and the events are given out of
    // order to show that reading sorts them. The failed codex row needs no telemetry.
    const std::vector<Shape> shapes = {
        {"measured", "codex", Status::ok, std::nullopt,
         ProviderMeasuredTelemetry{.model_ms = 600, .tool_ms = 300, .time_to_first_token_ms = 50,
                                   .started_at = "2026-01-01T00:00:00.000Z",
                                   .finished_at = "2026-01-01T00:00:01.000Z"},
         {message(1, "hi"), tool_call(0)}, "1.1"},
        {"measured timeout without finish", "codex", Status::timeout, std::nullopt,
         ProviderMeasuredTelemetry{.model_ms = 1, .tool_ms = 2, .started_at = "2026-01-01T00:00:00.000Z"}, {}, "1.1"},
        {"partial", "codex", Status::spawn_error, std::nullopt,
         PartialInvocationTelemetry{.started_at = "2026-01-01T00:00:00.000Z"}, {}, "1.3"},
        {"observed", "claude-code", Status::ok, std::nullopt, StdoutObservedTelemetry{.tool_ms = 40},
         {tool_call(0, TimingSource::stdout_observed)}, "1.2"},
        {"none, no markers", "claude-code", Status::ok, std::nullopt, std::nullopt, {message(0, "hi")}, "1.1"},
        {"none, failed", "codex", Status::nonzero, FailureKind::rate_limit, std::nullopt, {}, "1.1"},
    };
    for (const auto& shape : shapes) {
        ScratchDir dir;
        HistoryWriter writer = open_writer(dir.path());
        RunResult result = result_for(shape.harness);
        result.status = shape.status;
        result.failure_kind = shape.failure_kind;
        result.telemetry = shape.telemetry;
        // A shape without events leaves the member unset instead of storing an empty list; the
        // comparison after reading treats the two alike.
        if (!shape.events.empty()) {
            result.events = shape.events;
        }
        const RunId id = writer.append_pointer_line(shape.harness);
        auto appended = writer.append_run(id, PermissionMode::edit, "m1", "the prompt", result);
        ASSERT_TRUE(appended) << shape.name << ": " << appended.error().message;

        auto runs = read_history_file(writer.session_log_path());
        ASSERT_TRUE(runs) << shape.name;
        ASSERT_EQ(runs->size(), 1u) << shape.name;
        const HistoryRun& run = (*runs)[0];
        // The expectation is built by the draft function from the same inputs, so the comparison
        // covers both writing and reading. The timestamp is copied from the record that was read,
        // because the writer takes it from the clock; only its format is checked, a few lines
        // down.
        const auto expected = tavrin_core::io::history::make_history_draft({.history_id = id,
                                                     .session = writer.stem(),
                                                     .name = "my-task",
                                                     .project = writer.project(),
                                                     .labels = {{"team", "core"}},
                                                     .timestamp = run.record.timestamp,
                                                     .permission_mode = PermissionMode::edit,
                                                     .model = "m1",
                                                     .request_prompt = "the prompt"},
                                                    result);
        EXPECT_EQ(run.record, expected.record) << shape.name;
        EXPECT_EQ(run.record.schema_version, shape.version) << shape.name;
        std::vector<ActionEvent> sorted = shape.events;
        // The sort is stable to match the reader, which keeps events with equal indices in the
        // order they were written.
        std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.index < b.index; });
        EXPECT_EQ(run.events.value_or(std::vector<ActionEvent>{}), sorted) << shape.name;
        EXPECT_TRUE(platform::time::normalize_rfc3339(run.record.timestamp)) << shape.name;
        expect_index_points_at_lines(dir.path() / "history");
    }
}

TEST(HistoryWriterRuns, IncompleteTelemetryWritesNothing)
{
    struct Case {
        const char* name;
        const char* harness;
        std::optional<tavrin_core::io::run::ExecutionTelemetry> telemetry;
        std::vector<ActionEvent> events;
    };
    ActionEvent no_id = tool_call(0);
    // Measured telemetry demands an id on a tool call; the otherwise complete event fails for this
    // alone.
    no_id.tool_call_id.reset();
    // Each row is an ok run whose timing does not add up to one of the complete shapes. A
    // claude-code run may do without telemetry, but not when its events carry times, and partial
    // timing is meant for runs that did not end ok.
    const std::vector<Case> cases = {
        {"clean codex run without timing", "codex", std::nullopt, {}},
        {"clean run, timed events, no telemetry", "claude-code", std::nullopt, {tool_call(0)}},
        {"measured tool call without an id", "codex",
         ProviderMeasuredTelemetry{.model_ms = 1, .tool_ms = 1, .started_at = "2026-01-01T00:00:00.000Z",
                                   .finished_at = "2026-01-01T00:00:01.000Z"},
         {no_id}},
        {"partial on a clean run", "codex", PartialInvocationTelemetry{.started_at = "s"}, {}},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        HistoryWriter writer = open_writer(dir.path());
        RunResult result = result_for(c.harness);
        result.telemetry = c.telemetry;
        if (!c.events.empty()) {
            result.events = c.events;
        }
        auto appended = writer.append_run(RunId::mint(), PermissionMode::edit, std::nullopt, "p", result);
        ASSERT_FALSE(appended) << c.name;
        EXPECT_EQ(appended.error().message, "new history run lacks complete v1.0 telemetry") << c.name;
        // Completeness is decided before the first byte is written, so a refused run leaves
        // neither a log nor index entries that would need to be undone.
        EXPECT_FALSE(fs::exists(writer.session_log_path())) << c.name;
        EXPECT_TRUE(files_in(dir.path() / "history" / ".index.d").empty()) << c.name;
    }
}

TEST(HistoryWriterRuns, LiveEventsOffsetsAndDurations)
{
    ScratchDir dir;
    HistoryWriter writer = open_writer(dir.path());
    const RunId id = writer.append_pointer_line("claude-code:fast");

    // Written while the run is still going, before the run record exists; the shared id ties the
    // two together when the log is read.
    ASSERT_TRUE(writer.append_event(id, "claude-code:fast", message(1, "live")));
    const std::string first = read_bytes(writer.session_log_path());
    EXPECT_NE(first.find(R"("schema_version":"1.1")"), std::string::npos) << first;
    EXPECT_NE(first.find(R"("harness":"claude-code","variant":"fast","harness_id":"claude-code:fast")"),
              std::string::npos)
        << first;

    RunResult result = result_for("claude-code");
    result.variant = "fast";
    result.harness_id = "claude-code:fast";
    result.status = Status::nonzero;
    result.duration_ms = Millis{1} << 70;  // beyond what a reader takes
    result.events = std::vector<ActionEvent>{message(1, "live"), message(2, "b"), message(0, "a"), message(2, "c")};
    // The last argument lists the event indices already written live. Index 1 is therefore
    // skipped, and without it the event would appear twice in the log.
    ASSERT_TRUE(writer.append_run(id, PermissionMode::bypass, std::nullopt, "p", result, {1}));

    const auto lines = lines_of(read_bytes(writer.session_log_path()));
    // One live event, the three remaining events and the run record itself, which comes last.
    ASSERT_EQ(lines.size(), 5u);
    // The first line of a fresh log starts at 0; each later one where the
    // previous ended.
    const std::string events = read_bytes(dir.path() / "history" / ".index.d" /
                                         ("events-" + platform::time::format_utc_day(static_cast<std::int64_t>(
                                                          *id.uuid().unix_millis() / 86'400'000)) +
                                          ".ndjson"));
    const auto entries = lines_of(events);
    // Events only: the run's own entry goes into a separate runs segment of the same day. The day
    // is found by dividing the id's milliseconds by 86,400,000, the length of a day.
    ASSERT_EQ(entries.size(), 4u);
    // The added one is the newline that splitting removed. The second entry must start at that
    // same number, directly after the first line.
    EXPECT_NE(entries[0].find(R"("offset":0,"length":)" + std::to_string(lines[0].size() + 1) + "}"),
              std::string::npos)
        << entries[0];
    EXPECT_NE(entries[1].find(R"("offset":)" + std::to_string(lines[0].size() + 1) + ","), std::string::npos)
        << entries[1];
    // The duration of 2 to the power 70 does not fit in 64 bits and is clamped to the largest
    // 64-bit value, 2 to the power 64 minus 1, instead of being cut down to its low bits.
    EXPECT_NE(lines[4].find(R"("duration_ms":18446744073709551615)"), std::string::npos) << lines[4];

    auto runs = read_history_file(writer.session_log_path());
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 1u);
    std::vector<std::string> outputs;
    for (const auto& event : *(*runs)[0].events) {
        outputs.push_back(*event.output);
    }
    // Written once each; equal indices keep the order they came in.
    EXPECT_EQ(outputs, (std::vector<std::string>{"a", "live", "b", "c"}));
    EXPECT_EQ((*runs)[0].record.duration_ms, Millis{UINT64_MAX});
    expect_index_points_at_lines(dir.path() / "history");
}

TEST(HistoryWriterRuns, BytesThatAreNotUtf8KeepTheLogReadable)
{
    ScratchDir dir;
    HistoryWriter writer = open_writer(dir.path());
    RunResult result = result_for("claude-code");
    // 0xFF can never occur in UTF-8, and the 0xC3 below starts a two-byte character that the
    // following space does not complete. Each bad byte becomes one replacement character, U+FFFD,
    // and the text around it, including that space, is kept.
    result.text = "bad \xFF byte";
    result.events = std::vector<ActionEvent>{message(0, "also \xC3 bad")};
    ASSERT_TRUE(writer.append_run(RunId::mint(), PermissionMode::edit, std::nullopt, "p\xFE", result));
    auto runs = read_history_file(writer.session_log_path());
    ASSERT_TRUE(runs) << runs.error().message();
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ((*runs)[0].record.text, "bad \uFFFD byte");
    EXPECT_EQ((*runs)[0].record.prompt, "p\uFFFD");
    EXPECT_EQ((*(*runs)[0].events)[0].output, "also \uFFFD bad");
}

TEST(HistoryWriterRuns, IndexDayIsTheDayTheIdWasMinted)
{
    ScratchDir dir;
    HistoryWriter writer = open_writer(dir.path());
    // 2025-12-31T23:59:59.500Z
    const std::uint64_t late = 1767225599500;
    // A fresh sequence lets the test choose the millisecond stored in the id, here half a second
    // before midnight UTC.
    platform::uuid::V7Sequence sequence;
    const RunId id(sequence.next(late));
    RunResult result = result_for("claude-code");
    result.events = std::vector<ActionEvent>{message(0, "x")};
    ASSERT_TRUE(writer.append_run(id, PermissionMode::edit, std::nullopt, "p", result));
    // The append happens at the real current time, yet both segments bear the id's day and there
    // is no file for today. The day can thus be worked out from an id alone.
    EXPECT_EQ(files_in(dir.path() / "history" / ".index.d"),
              (std::vector<fs::path>{dir.path() / "history" / ".index.d" / "events-2025-12-31.ndjson",
                                     dir.path() / "history" / ".index.d" / "runs-2025-12-31.ndjson"}));
}

TEST(HistoryWriterTornTails, RepairedOnTheNextAppend)
{
    ScratchDir dir;
    HistoryWriter writer = open_writer(dir.path());
    // Nothing in the test creates the pointers folder, so the writer has to make it on the way to
    // the file.
    writer.set_pointer_file(dir.path() / "pointers" / "p.ndjson");
    const RunId first = writer.append_pointer_line("claude-code");
    RunResult result = result_for("claude-code");
    ASSERT_TRUE(writer.append_run(first, PermissionMode::edit, std::nullopt, "p", result));

    // A writer died in the middle of a line of each file.
    const fs::path index = dir.path() / "history" / ".index.d" /
                           ("runs-" + platform::time::format_utc_day(static_cast<std::int64_t>(
                                          *first.uuid().unix_millis() / 86'400'000)) +
                            ".ndjson");
    const fs::path pointer = dir.path() / "pointers" / "p.ndjson";
    for (const fs::path& file : {writer.session_log_path(), index, pointer}) {
        // Appended without a newline, as a write cut off halfway would leave it. The next append
        // must not continue on this line, or its own record would be lost with the fragment.
        std::ofstream(file, std::ios::app) << R"({"type":"run","sche)";
    }

    // Built from the first id's millisecond so that both runs belong to the same day's segment,
    // even if midnight passes while the test runs.
    const RunId second(platform::uuid::V7Sequence().next(*first.uuid().unix_millis()));
    ASSERT_TRUE(writer.append_run(second, PermissionMode::edit, std::nullopt, "p", result));
    (void)writer.append_pointer_line("claude-code");

    for (const fs::path& file : {writer.session_log_path(), index, pointer}) {
        const std::string text = read_bytes(file);
        const auto lines = lines_of(text);
        // The first record, the fragment now closed by a newline, and the new record. The repair
        // ends the fragment and keeps its bytes; it removes nothing, so earlier offsets stay
        // valid.
        ASSERT_EQ(lines.size(), 3u) << file << "\n" << text;
        EXPECT_EQ(lines[1], R"({"type":"run","sche)") << file;
        EXPECT_TRUE(platform::json::parse(lines[2])) << file;
        EXPECT_EQ(text.back(), '\n') << file;
    }
    auto runs = read_history_file(writer.session_log_path());
    ASSERT_TRUE(runs);
    // The reader passes over the fragment and still returns the runs on both sides of it.
    EXPECT_EQ(runs->size(), 2u);
    expect_index_points_at_lines(dir.path() / "history", Torn::allowed);
}

TEST(HistoryWriterTornTails, FilesDeletedDuringTheRunAreStartedAgain)
{
    ScratchDir dir;
    HistoryWriter writer = open_writer(dir.path());
    RunResult result = result_for("claude-code");
    result.events = std::vector<ActionEvent>{message(0, "x")};
    ASSERT_TRUE(writer.append_run(writer.append_pointer_line("claude-code"), PermissionMode::edit, std::nullopt,
                                  "p", result));

    fs::remove(writer.session_log_path());
    // The writer stays open while its log and the whole index folder disappear, so it cannot rely
    // on files or offsets from the earlier append.
    fs::remove_all(dir.path() / "history" / ".index.d");
    const RunId second = writer.append_pointer_line("claude-code");
    ASSERT_TRUE(writer.append_event(second, "claude-code", message(0, "live")));
    // Event 0 already went out live in the line above, so it is listed here to keep it from being
    // written again.
    ASSERT_TRUE(writer.append_run(second, PermissionMode::edit, std::nullopt, "p", result, {0}));

    auto runs = read_history_file(writer.session_log_path());
    ASSERT_TRUE(runs);
    // The first run was lost with the deleted log; only the second one is in the new file.
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ(runs->front().record.history_id, second);
    EXPECT_EQ(files_in(dir.path() / "history" / ".index.d").size(), 2u);
    // Offsets must count from the start of the new log. Ones carried over from the deleted file
    // would point past its end or into the wrong line.
    expect_index_points_at_lines(dir.path() / "history");
}

TEST(HistoryWriterPointer, LinesAndOneWarningWhenUnwritable)
{
    ScratchDir dir;
    HistoryWriter writer = open_writer(dir.path());
    // Without a pointer file the call writes nothing but still returns a new version 7 id, which
    // the caller needs for its appends.
    const RunId no_file = writer.append_pointer_line("codex");
    EXPECT_EQ(no_file.uuid().version(), 7u);

    writer.set_pointer_file(dir.path() / "pointer.ndjson");
    const RunId id = writer.append_pointer_line("codex:fast");
    const auto lines = lines_of(read_bytes(dir.path() / "pointer.ndjson"));
    // Only the call made after the file was set has left a line; the earlier one is not written
    // later.
    ASSERT_EQ(lines.size(), 1u);
    auto pointer = platform::json::parse(lines[0]);
    ASSERT_TRUE(pointer);
    EXPECT_EQ((*pointer)["history_id"], id.fmt());
    EXPECT_EQ((*pointer)["history_file"], writer.session_log_path().native());
    EXPECT_EQ((*pointer)["variant"], "fast");

    HistoryWriter broken = open_writer(dir.path(), "other");
    fs::create_directories(dir.path() / "a-directory");
    // A directory can be found at this path but not opened for appending, which gives a reliable
    // failure that does not depend on permissions.
    broken.set_pointer_file(dir.path() / "a-directory");
    ::testing::internal::CaptureStderr();
    const RunId one = broken.append_pointer_line("codex");
    const RunId two = broken.append_pointer_line("codex");
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    // A pointer failure does not stop the run: both calls still return usable, distinct ids. Only
    // the first of them prints the warning.
    EXPECT_NE(one, two);
    EXPECT_EQ(warnings, "tavrin: warning: could not append to history pointer file `" +
                            (dir.path() / "a-directory").native() +
                            "`: Is a directory (os error 21); skipping pointer lines for this run\n");
}

// A child process appends runs when the test binary is started with this
// variable; the parent test below starts several at once.
const char* const child_dir_variable = "HISTORY_WRITER_CHILD_DIR";

TEST(HistoryWriterConcurrency, ChildAppends)
{
    const char* dir = std::getenv(child_dir_variable);
    // In an ordinary run of the suite the variable is unset and this test skips itself; it does
    // its work only inside a process started by the parent test.
    if (dir == nullptr) {
        GTEST_SKIP() << "run by HistoryWriterConcurrency.ProcessesShareTheIndex";
    }
    auto writer = HistoryWriter::open(fs::path(dir) / "history", fs::path(dir) / "work", "shared", {{"k", "v"}});
    ASSERT_TRUE(writer);
    // The children share this file as well as the index segments, while each keeps a session log
    // of its own because the process id is part of its name.
    writer->set_pointer_file(fs::path(dir) / "pointer.ndjson");
    for (int i = 0; i < 100; ++i) {
        RunResult result = result_for("claude-code");
        result.events = std::vector<ActionEvent>{message(0, "a"), message(1, std::string(500, 'x').c_str())};
        const RunId id = writer->append_pointer_line("claude-code");
        // A failed append ends the child with a non-zero exit code, which is how the parent learns
        // of it.
        ASSERT_TRUE(writer->append_run(id, PermissionMode::edit, std::nullopt, "p", result));
    }
}

TEST(HistoryWriterConcurrency, ProcessesShareTheIndex)
{
    // Keeps a child from starting children of its own should this test ever be selected there.
    if (std::getenv(child_dir_variable) != nullptr) {
        GTEST_SKIP();
    }
    ScratchDir dir;
    // On Linux this link names the running executable, so the children are the same test binary
    // whatever path it was started from.
    const std::string self = fs::read_symlink("/proc/self/exe").native();
    constexpr int children = 4;
    std::vector<std::thread> threads;
    // Sized before any thread starts, so each thread writes to its own element without a lock. A
    // value of -1 means that no result was stored, and -2 that the child could not be run.
    std::vector<int> codes(children, -1);
    for (int i = 0; i < children; ++i) {
        // The loop counter is captured by value because it moves on while the threads run; the
        // rest outlives them and is taken by reference. Each thread only waits for its child,
        // which is what makes the children overlap.
        threads.emplace_back([&, i] {
            platform::process::Command command{
                .program = self,
                .args = {"--gtest_filter=HistoryWriterConcurrency.ChildAppends"},
                .env_set = {{child_dir_variable, dir.path().native()}},
                .stdin_mode = platform::process::StdinMode::null,
            };
            auto output = platform::process::run(command);
            codes[i] = output ? output->exit.code : -2;
        });
    }
    for (auto& thread : threads) {
        // Joining has to come before the codes are read and before the scratch directory goes out
        // of scope.
        thread.join();
    }
    for (int code : codes) {
        // A skipped child also exits with 0, so this alone does not prove that anything was
        // written; the counts below do.
        EXPECT_EQ(code, 0);
    }

    std::size_t run_entries = 0;
    for (const fs::path& segment : files_in(dir.path() / "history" / ".index.d")) {
        for (const std::string& line : lines_of(read_bytes(segment))) {
            if (line.empty()) {
                continue;
            }
            // A line that fails to parse would mean that two processes had mixed their bytes
            // within it.
            ASSERT_TRUE(platform::json::parse(line)) << segment << ": [" << line << "]";
            run_entries += line.starts_with(R"({"kind":"run")");
        }
    }
    // Four children with 100 runs each give 400 entries. Fewer would mean that one append
    // overwrote another, and more that one was repeated.
    EXPECT_EQ(run_entries, static_cast<std::size_t>(children * 100));
    std::size_t pointers = 0;
    for (const std::string& line : lines_of(read_bytes(dir.path() / "pointer.ndjson"))) {
        if (!line.empty()) {
            ASSERT_TRUE(platform::json::parse(line)) << "pointer: [" << line << "]";
            ++pointers;
        }
    }
    EXPECT_EQ(pointers, static_cast<std::size_t>(children * 100));
    // Counting shows that no entry is missing; this also follows each one into its child's log and
    // checks that offset, length and id agree.
    expect_index_points_at_lines(dir.path() / "history");
}

}  // namespace
