// The observers of `quorvel run`: what each publishes, shows or streams,
// and when it stops the run.
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "observer/run_observers.hpp"
#include "transport/names.hpp"
#include "watch_support.hpp"

namespace {

using namespace quorvel;
using watch::JournalPublisher;
using watch_test::read_bytes;
using watch_test::ScratchDir;

// Keeps only lines closed by a newline: "a\nb" gives just "a". A record cut off before its newline
// is therefore missing from the result and shows up as a wrong count.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// The records in the journal once the publisher has written what it was
// handed.
std::vector<std::string> journal_of(const ScratchDir& dir, JournalPublisher& publisher)
{
    publisher.flush();
    // The log's path is derived from the publication's queue name, so this needs a publisher whose
    // announcement succeeded.
    return lines_of(read_bytes(message_bus::transport::queue_log_path(dir.path(), publisher.publication()->queue)));
}

// Rewinding flushes what was written and moves back to the start, which a stream needs between
// writing and reading. The file stays open; closing it is left to the caller.
std::string contents_of(std::FILE* file)
{
    std::rewind(file);
    std::string text;
    char buffer[512];
    // A short last read is appended by its true length, and a read of zero bytes ends the loop.
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, file)) {
        text.append(buffer, got);
    }
    return text;
}

// One step of every kind, as a run of one worker turn and one judges' turn
// would report them.
struct Steps {
    report::ToolEvent read{.kind = "tool_call", .name = "Read", .index = 0};
    report::ToolEvent result{.kind = "tool_result", .name = "Read", .output = "text", .index = 1};
    report::ToolEvent lint{.kind = "tool_call", .name = "Bash",
                           .input = nlohmann::ordered_json::parse(R"({"command":"make lint"})"), .index = 0};
    tavrin_core::domain::events::ActionEvent action{.kind = "message", .output = "thinking"};

    // The tests rely on this order. Counted from zero, position 6 is the judge's tool step, and
    // the turn closes two seconds after it opened, which the text observer shows as "done in 2s".
    std::vector<report::Observation> all() const
    {
        return {
            report::ObservationTurnOpened{.turn = 1, .role = report::Role::assistant, .instruction = "fix it",
                                          .started_at = "2026-01-01T00:00:00.000Z"},
            report::ObservationAction{.turn = 1, .event = action},
            report::ObservationTool{.turn = 1, .event = read},
            report::ObservationTool{.turn = 1, .event = result},
            report::ObservationMessage{.turn = 1, .role = report::Role::assistant, .text = "fixed"},
            report::ObservationTurnClosed{.turn = 1, .role = report::Role::assistant,
                                          .started_at = "2026-01-01T00:00:00.000Z",
                                          .finished_at = "2026-01-01T00:00:02.000Z"},
            report::ObservationJudgeTool{.turn = 1, .judge = "lint", .event = lint},
            report::ObservationJudgeDecided{.turn = 1, .judge = "lint", .kind = "command",
                                            .decision = report::Decision::done, .reason = "clean"},
        };
    }
};

TEST(StreamObserver, PublishesEveryStepAndStreamsOnlyToolCalls)
{
    ScratchDir dir;
    JournalPublisher publisher = JournalPublisher::announce(dir.path(), "quorvel");
    // Checked up front because `journal_of` dereferences the publication.
    ASSERT_TRUE(publisher.publication());
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    observer::ErrorSlot error;
    const auto observe = observer::stream_observer(publisher, out, error);

    const Steps steps;
    const auto observations = steps.all();
    for (const auto& observation : observations) {
        // False lets the run go on; true asks for it to stop.
        EXPECT_FALSE(observe(observation));
    }
    // Read before closing, since a file from `tmpfile` is deleted when it is closed.
    const std::string streamed = contents_of(out);
    std::fclose(out);

    EXPECT_FALSE(error.has_value());
    // The journal must hold the plain JSON of all eight steps in the order they were observed,
    // including those that are not streamed.
    std::vector<std::string> journal;
    for (const auto& observation : observations) {
        journal.push_back(report::to_json(observation));
    }
    EXPECT_EQ(journal_of(dir, publisher), journal);
    // Three of the eight steps are streamed: the tool call, its result and the judge's tool call.
    // The first two are wrapped as type "event", while the judge's line equals its journal record,
    // hence `journal[6]`.
    EXPECT_THAT(lines_of(streamed),
                ::testing::ElementsAre(::testing::StartsWith(R"({"type":"event","turn":1,"event":{"kind":"tool_call")"),
                                       ::testing::StartsWith(R"({"type":"event","turn":1,"event":{"kind":"tool_result")"),
                                       journal[6]));
}

TEST(StreamObserver, AFailedLineStopsTheRunAfterItWasPublished)
{
    ScratchDir dir;
    JournalPublisher publisher = JournalPublisher::announce(dir.path(), "quorvel");
    // On Linux this device can be opened, but data written to it is refused as if the disk were
    // full, so the error comes from writing and not from opening.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    observer::ErrorSlot error;
    const auto observe = observer::stream_observer(publisher, full, error);

    const Steps steps;
    // A message is not streamed, so it never touches the full device and the run continues.
    EXPECT_FALSE(observe(report::ObservationMessage{.turn = 1, .role = report::Role::user, .text = "go"}));
    // A line this short fits in the stdio buffer, so the failure can show in this call only if the
    // line is pushed out before the observer returns.
    EXPECT_TRUE(observe(report::ObservationTool{.turn = 1, .event = steps.read}));
    std::fclose(full);

    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(std::holds_alternative<cli::CliError::Io>(error->value)) << error->to_string();
    // Both steps are in the journal, the failing one too, because publishing comes before the
    // write to the stream.
    EXPECT_EQ(journal_of(dir, publisher).size(), 2u);
}

TEST(TextObserver, ShowsWhatAWatcherWouldAndPublishesEverything)
{
    ScratchDir dir;
    JournalPublisher publisher = JournalPublisher::announce(dir.path(), "quorvel");
    observer::TextOutput text;
    text.output = dir / "run.txt";  // lines go to standard error meanwhile
    const auto observe = observer::publish_and_render(publisher, text);

    const Steps steps;
    ::testing::internal::CaptureStderr();
    for (const auto& observation : steps.all()) {
        EXPECT_FALSE(observe(observation));
    }
    const std::string shown = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(journal_of(dir, publisher).size(), steps.all().size());
    // The same bytes go to standard error and into the buffer.
    EXPECT_EQ(shown, text.buffer);
    const auto lines = lines_of(shown);
    // Eight steps give six lines. Opening the turn gives two, the heading and the task; the action
    // gives one; the worker's tool call and result give none. The message is held back and joined
    // to the closing line, and the judge's tool call and decision give one each.
    ASSERT_EQ(lines.size(), 6u) << shown;
    EXPECT_THAT(lines[0], ::testing::StartsWith("── turn 1 · worker ─"));
    EXPECT_EQ(lines[1], "task: fix it");
    EXPECT_EQ(lines[2], "› thinking");
    EXPECT_EQ(lines[3], "  done in 2s · fixed");
    EXPECT_EQ(lines[4], "lint: $ make lint");
    EXPECT_EQ(lines[5], "lint  done  clean");
    EXPECT_FALSE(text.error.has_value());
}

TEST(PublishOnlyObserver, PublishesAndNeverStops)
{
    ScratchDir dir;
    JournalPublisher publisher = JournalPublisher::announce(dir.path(), "quorvel");
    const auto observe = observer::publish_only(publisher);
    const Steps steps;
    ::testing::internal::CaptureStdout();
    for (const auto& observation : steps.all()) {
        EXPECT_FALSE(observe(observation));
    }
    // This observer is given neither a stream nor an error slot, so the journal is where its steps
    // must be looked for.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(journal_of(dir, publisher).size(), steps.all().size());
}

}  // namespace
