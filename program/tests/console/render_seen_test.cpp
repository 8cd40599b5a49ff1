/*
 * Checks the console text that render_seen makes from what a run reports, one observation at a
 * time. The function returns the text to print, or an empty optional when the observation shows
 * nothing. It also takes a PendingReply that carries state between calls: a worker's message is
 * stored there and printed nothing for, and the closing of the worker's turn puts it on the done
 * line and clears it. Rows that test one observation therefore start from their own PendingReply,
 * while the test of the waiting reply shares one across its calls.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "console/render_seen.hpp"
#include "domain/render/render_event.hpp"

using namespace quorvel::report;
using quorvel::console::PendingReply;
using quorvel::console::render_seen;

namespace {

// Appends the dash as a string because it takes several bytes in UTF-8, so the std::string
// constructor that repeats a single char cannot build the line. The count is in characters, not
// bytes.
std::string dashes(std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += "─";
    }
    return out;
}

// Leaves harness, model and usage unset, so a test adds just the fields it is about. The instants
// are passed on unread, which lets rows give text that is no timestamp.
SeenTurnClosed worker_closed(std::string started, std::string finished)
{
    return SeenTurnClosed{.role = Role::assistant, .started_at = std::move(started), .finished_at = std::move(finished)};
}

}  // namespace

TEST(RenderSeen, EachKindOfObservation)
{
    const ToolEvent bash{.kind = "tool_call", .name = "Bash", .input = nlohmann::ordered_json::parse(R"({"command":"ls -la"})")};
    // The expected action text comes from the shared event renderer instead of being spelled out
    // here. The rows then check that the console shows that text unchanged, and they keep holding
    // when the wording of the renderer changes.
    const auto bash_text = tavrin_core::domain::render::render_event({.kind = "tool_call", .name = "Bash",
                                                                       .input = bash.input});
    // Must stop the test on failure, since the judge tool row below dereferences bash_text.
    ASSERT_TRUE(bash_text.has_value());

    struct Row {
        const char* name;
        Seen seen;
        // An empty optional means that nothing is printed, which differs from printing an empty
        // string.
        std::optional<std::string> expected;
    };
    // The dash counts fill a header to 64 characters: "── turn 1 · worker " takes 19, which leaves
    // 45, and the longer feedback header takes 30, which leaves 34. The task line appears in the
    // row for turn 1 and not in the one for turn 3. Control characters turn into blanks, so
    // "fix\rit" reads "fix it", and the further line "more" is only counted.
    const Row rows[] = {
        {"first worker turn", SeenTurnOpened{.turn = 1, .role = Role::assistant, .instruction = "\n fix\rit \nmore"},
         "── turn 1 · worker " + dashes(45) + "\ntask: fix it (+1 line)"},
        {"later worker turn", SeenTurnOpened{.turn = 3, .role = Role::assistant, .instruction = "x"},
         "── turn 3 · worker ← feedback " + dashes(34)},
        {"judges' turn", SeenTurnOpened{.turn = 2, .role = Role::user, .instruction = "x"},
         "── turn 2 · judges " + dashes(45)},
        {"action", SeenAction{.event = {.kind = "tool_call", .name = "Bash", .input = bash.input}}, bash_text},
        {"action not shown", SeenAction{.event = {.kind = "tool_result"}}, std::nullopt},
        {"feedback", SeenMessage{.role = Role::user, .text = "  one\r\ntwo\n\n"},
         // The carriage return is sanitized to a blank before the lines
         // are split.
         "feedback → worker: one \n" + std::string(19, ' ') + "two"},
        {"blank feedback", SeenMessage{.role = Role::system, .text = " \n "}, "feedback → worker:"},
        {"judge decided, blank reason, no run id",
         SeenJudgeDecided{.judge = "lint", .kind = "glisk", .decision = Decision::continue_, .reason = " "},
         "lint  continue"},
        {"judge decided with reason and run id",
         SeenJudgeDecided{.judge = "re\x1bviewer",
                          .kind = "tavrin",
                          .decision = Decision::no_instruction,
                          .reason = "tests fail\nsee log",
                          .run_id = "r-1\x07"},
         "re viewer  no_instruction  tests fail (+1 line)\n  tavrin history r-1 "},
        {"judge tool", SeenJudgeTool{.judge = "rev", .event = bash}, "rev: " + *bash_text},
        {"judge tool not shown", SeenJudgeTool{.judge = "rev", .event = {.kind = "tool_result"}}, std::nullopt},
        {"user-side turn closed", SeenTurnClosed{.role = Role::user}, std::nullopt},
        {"other", SeenOther{}, std::nullopt},
    };
    for (const auto& row : rows) {
        // A new holder for each row keeps a reply stored by one row from showing up in the next.
        PendingReply pending;
        EXPECT_EQ(render_seen(pending, row.seen), row.expected) << row.name;
    }
}

TEST(RenderSeen, WorkerTurnClosedShowsDurationHarnessAndHeldReply)
{
    struct Row {
        const char* name;
        SeenTurnClosed closed;
        PendingReply pending;
        std::string expected;
    };
    // The two instants are 61 seconds apart, which the done line writes as 1m01s.
    auto with_harness = worker_closed("2026-01-01T00:00:00.000Z", "2026-01-01T00:01:01.000Z");
    with_harness.harness = "claude\x1b-code";
    with_harness.model = "opus";
    // Neither "x" nor "y" reads as an instant, so this row has no duration, and the model is left
    // out too because no harness goes with it.
    auto model_only = worker_closed("x", "y");
    model_only.model = "opus";
    // A duration is shown only when both instants can be read and the finish is not before the
    // start. Otherwise the line falls back to a plain "done" with no zero or negative time. A
    // blank reply adds nothing to the line, yet it is still taken out of the holder.
    const Row rows[] = {
        {"duration, harness, model, reply", with_harness, "  all done\nmore",
         "  done in 1m01s · claude -code (opus) · all done (+1 line)"},
        {"finished before started", worker_closed("2026-01-01T00:00:02.000Z", "2026-01-01T00:00:01.000Z"),
         std::nullopt, "  done"},
        {"instants that do not read", worker_closed("yesterday", "2026-01-01T00:00:01.000Z"), std::nullopt,
         "  done"},
        {"model without harness, blank reply", model_only, " \n ", "  done"},
        {"under a second", worker_closed("2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.250Z"), std::nullopt,
         "  done in 250ms"},
    };
    for (const auto& row : rows) {
        // The rows are const and render_seen changes the holder, so it works on a copy.
        PendingReply pending = row.pending;
        EXPECT_EQ(render_seen(pending, row.closed), row.expected) << row.name;
        EXPECT_FALSE(pending.has_value()) << row.name << ": the reply is taken";
    }
}

TEST(RenderSeen, ReplyWaitsForTheWorkersTurnToClose)
{
    PendingReply pending;
    // Captures the holder by reference, so the calls below act as one run and their order matters.
    const auto show = [&pending](const Seen& seen) { return render_seen(pending, seen); };

    EXPECT_EQ(show(SeenMessage{.role = Role::assistant, .text = "first draft"}), std::nullopt);
    // A later message replaces the waiting one, so "first draft" is never printed.
    EXPECT_EQ(show(SeenMessage{.role = Role::assistant, .text = "second draft"}), std::nullopt);
    // A judges' turn closing leaves the reply alone.
    EXPECT_EQ(show(SeenTurnClosed{.role = Role::user}), std::nullopt);
    EXPECT_EQ(pending, "second draft");
    EXPECT_EQ(show(worker_closed("a", "b")), "  done · second draft");
    // The close before this one took the reply, so a second close has nothing left to show.
    EXPECT_EQ(show(worker_closed("a", "b")), "  done");
}

// A failed worker turn shows its failure whole under the turn, in place of
// the done line, and leaves no reply waiting for a later turn.
TEST(RenderSeen, WorkerTurnFailedShowsTheErrorUnderTheTurn)
{
    struct Row {
        const char* name;
        SeenTurnFailed failed;
        std::string expected;
    };
    // The error keeps its line breaks and gets two blanks before each line, unlike a reply, which
    // is cut to its first line. Trailing line breaks are dropped, and an error of blanks alone
    // leaves just the failed line.
    const Row rows[] = {
        {"duration, harness, model, error",
         SeenTurnFailed{.started_at = "2026-01-01T00:00:00.000Z",
                        .finished_at = "2026-01-01T00:00:00.083Z",
                        .error = "provider error (respond): harness `codex` exited with code 1 having done nothing: "
                                 "Error loading config.toml: unclosed array",
                        .harness = "codex",
                        .model = "gpt"},
         "  failed in 83ms · codex (gpt)\n  provider error (respond): harness `codex` exited with code 1 having done "
         "nothing: Error loading config.toml: unclosed array"},
        {"no harness ran, error of two lines, outside text sanitized",
         SeenTurnFailed{.started_at = "x", .finished_at = "y", .error = "first\x1b[31m\nsecond\n"},
         "  failed\n  first [31m\n  second"},
        {"blank error", SeenTurnFailed{.started_at = "x", .finished_at = "y", .error = " \n", .harness = "qwen"},
         "  failed · qwen"},
    };
    for (const auto& row : rows) {
        // Starts with a reply on hold so that the check below proves it was cleared. The expected
        // texts do not contain "held", so the reply must be dropped and not printed.
        PendingReply pending = "held";
        EXPECT_EQ(render_seen(pending, row.failed), row.expected) << row.name;
        EXPECT_FALSE(pending.has_value()) << row.name << ": no reply outlives the failed turn";
    }
}
