/*
 * Output lines of a harness are fed one at a time to `on_stdout_line`, which turns those that hold
 * JSON into events and passes them to a sink, a history writer or both. The `LineContext` carries
 * the state from line to line: the next event index and the set of indexes already written to
 * history. The return value tells the caller whether the sink asked to stop. No process is started
 * here; the lines are constants.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "io/history/history_writer.hpp"
#include "io/runner/live_lines.hpp"
#include "scratch_dir.hpp"

using test_support::ScratchDir;
namespace {

namespace fs = std::filesystem;
using tavrin_core::domain::events::ActionEvent;
using tavrin_core::io::history::HistoryWriter;
using tavrin_core::io::runner::LineContext;
using tavrin_core::io::runner::on_stdout_line;

// One line with two content blocks, so it yields two events: a message and a tool call. That makes
// it possible to stop between events of the same line.
const std::string tool_use =
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"looking"},{"type":"tool_use","id":"t1","name":"Read","input":{}}]}})";
const std::string tool_result =
    R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})";

struct RecordingSink : tavrin_core::io::run::EventSink {
    std::vector<std::string> seen;
    // High enough that no case reaches it by accident; a test lowers it to make the sink ask for a
    // stop.
    std::size_t stop_after = 1000;
    bool on_event(std::string_view harness, const ActionEvent& event) override
    {
        // The index goes into the text, so one comparison checks harness, kind, order and
        // numbering together.
        seen.push_back(std::string(harness) + " " + event.kind + " #" + std::to_string(event.index));
        return seen.size() >= stop_after;
    }
};

TEST(LiveLines, EventsGoToTheSinkInOrderAndOtherLinesAreIgnored)
{
    RecordingSink sink;
    LineContext context{.harness = "claude-code", .sink = &sink};
    EXPECT_FALSE(on_stdout_line(context, "not json at all\n"));
    // The object in front is valid, but the text after it makes the line as a whole not JSON. It
    // is dropped without using up an index, which is why the result further down is #2.
    EXPECT_FALSE(on_stdout_line(context, tool_result + " trailing\n"));
    EXPECT_FALSE(on_stdout_line(context, tool_use + "\r\n"));
    EXPECT_FALSE(on_stdout_line(context, tool_result + "\n"));
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"claude-code message #0", "claude-code tool_call #1",
                                                   "claude-code tool_result #2"}));
}

TEST(LiveLines, AStopDropsTheRestOfTheLine)
{
    RecordingSink sink;
    sink.stop_after = 1;
    LineContext context{.harness = "claude-code", .sink = &sink};
    // The line has no line feed, and it is read all the same. The event that triggers the stop is
    // still recorded; the tool call after it is not.
    EXPECT_TRUE(on_stdout_line(context, tool_use));
    EXPECT_EQ(sink.seen, (std::vector<std::string>{"claude-code message #0"}));
}

TEST(LiveLines, EventsWrittenToHistoryAreRemembered)
{
    ScratchDir dir;
    auto writer = HistoryWriter::open(dir.path() / "history", dir.path() / "work", "live", {});
    ASSERT_TRUE(writer) << writer.error().message;
    // The context only points to the writer, so the writer has to outlive it. No sink is set,
    // which shows that history works without one.
    LineContext context{.history = &*writer, .history_id = tavrin_core::domain::history::RunId::mint(), .harness = "goose"};
    on_stdout_line(context, tool_use);
    // The set holds event indexes: 0 for the message and 1 for the tool call.
    EXPECT_EQ(context.written, (std::set<std::uint64_t>{0, 1}));
    std::ifstream log(writer->session_log_path());
    std::string line;
    int lines = 0;
    while (std::getline(log, line)) {
        ++lines;
    }
    // Each event becomes one line of the log, so the single input line gives two.
    EXPECT_EQ(lines, 2);

    // A log that cannot be written: the event is not remembered as written,
    // and the turn goes on.
    fs::create_directories(writer->session_log_path().parent_path());
    // A folder at the log's path cannot be opened for writing even by root, whom a read-only file
    // mode would not stop.
    fs::remove(writer->session_log_path());
    fs::create_directory(writer->session_log_path());
    testing::internal::CaptureStderr();
    on_stdout_line(context, tool_result);
    const std::string warnings = testing::internal::GetCapturedStderr();
    // Index 2 must stay out of the set, or the event would count as saved although it was lost.
    EXPECT_EQ(context.written, (std::set<std::uint64_t>{0, 1}));
    // Only the fixed start is compared, because the reason after it may differ between systems.
    EXPECT_TRUE(warnings.starts_with("tavrin: warning: could not write history event for `goose`: ")) << warnings;
    EXPECT_TRUE(warnings.ends_with("\n"));
}

}  // namespace
