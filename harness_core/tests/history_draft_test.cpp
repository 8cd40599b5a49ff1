// How a finished job becomes a run line: copied members, error and work
// rules, and the version stamp.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "io/history/run_draft.hpp"

namespace {

using namespace tavrin_core::domain::history;
using tavrin_core::domain::config::PermissionMode;
using tavrin_core::domain::events::Status;
using tavrin_core::domain::signals::FailureKind;
using tavrin_core::io::run::PartialInvocationTelemetry;
using tavrin_core::io::run::RunResult;
using tavrin_core::io::run::StdoutObservedTelemetry;

// Builds a history draft from a finished run result and a fixed set of job facts, then checks
// which of the two each record member comes from. Error text and work are kept only under certain
// outcomes, and the schema version follows from what the record ends up holding. The table test
// changes a fresh result for each case and runs it through this one helper, so the cases differ
// only in that change.
HistoryRunDraft draft_of(const RunResult& result)
{
    return tavrin_core::io::history::make_history_draft({.history_id = RunId::mint(),
                                  .session = "s-20260101T000000Z-1",
                                  .name = "s",
                                  .project = "/p",
                                  .labels = {},
                                  .timestamp = "2026-01-01T00:00:00Z",
                                  .permission_mode = PermissionMode::plan,
                                  .model = std::nullopt,
                                  .request_prompt = "request prompt"},
                                 result);
}

TEST(HistoryRunDraftMaking, ErrorWorkAndVersion)
{
    // `change` edits an otherwise plain result. An empty `error` or `work` means that the record
    // must leave the member out.
    struct Case {
        const char* name;
        std::function<void(RunResult&)> change;
        std::optional<std::string> error;
        std::optional<RunWork> work;
        std::string version;
    };
    // Must outlive the loop below, because one case captures it by reference and reads it only
    // when its `change` runs.
    const std::string long_error(3000, 'e');
    const std::vector<Case> cases = {
        {"ok keeps no standard error", [](RunResult& r) { r.stderr_text = "noise"; }, std::nullopt, std::nullopt,
         "1.1"},
        {"spawn error records standard error",
         [](RunResult& r) {
             // Standard error counts as the error text only when the run failed, and it is
             // trimmed. Holding an error raises the version from 1.1 to 1.3.
             r.status = Status::spawn_error;
             r.stderr_text = "  not found \n";
         },
         "not found", std::nullopt, "1.3"},
        {"own error wins over standard error",
         [](RunResult& r) {
             r.status = Status::nonzero;
             r.error = " own ";
             r.stderr_text = "noise";
         },
         "own", std::nullopt, "1.3"},
        {"blank own error falls back",
         [](RunResult& r) {
             // An error of white space alone counts as absent, so the text from standard error
             // takes its place.
             r.status = Status::timeout;
             r.error = "  ";
             r.stderr_text = "late";
         },
         "late", std::nullopt, "1.3"},
        {"long error bounded",
         [&](RunResult& r) {
             r.status = Status::nonzero;
             r.error = long_error;
         },
         std::string(2047, 'e') + "\u2026", std::nullopt, "1.3"},
        {"work of a failed run",
         [](RunResult& r) {
             r.status = Status::nonzero;
             r.work = RunWork::done;
         },
         std::nullopt, RunWork::done, "1.7"},
        {"no work with a failure kind",
         [](RunResult& r) {
             // A known failure kind suppresses the work member. The version then stays at 1.1
             // instead of 1.7, so it follows what is recorded and not what the result carried.
             r.status = Status::nonzero;
             r.work = RunWork::done;
             r.failure_kind = FailureKind::auth;
         },
         std::nullopt, std::nullopt, "1.1"},
        {"no work on spawn error",
         [](RunResult& r) {
             // `none` is a value of its own, yet a run that never started records no work at all.
             r.status = Status::spawn_error;
             r.work = RunWork::none;
         },
         std::nullopt, std::nullopt, "1.1"},
        {"cancelled with error",
         [](RunResult& r) {
             r.status = Status::cancelled;
             r.error = "stop";
         },
         "stop", std::nullopt, "1.4"},
        {"cancelled with error and observed model",
         [](RunResult& r) {
             // The version is the highest that any recorded part needs: an error asks for 1.3, the
             // cancelled status for 1.4 and the observed model for 1.8, which wins.
             r.status = Status::cancelled;
             r.error = "stop";
             r.observed_model = "m";
         },
         "stop", std::nullopt, "1.8"},
        {"server overloaded", [](RunResult& r) { r.failure_kind = FailureKind::server_overloaded; }, std::nullopt,
         std::nullopt, "1.9"},
        {"session not found", [](RunResult& r) { r.failure_kind = FailureKind::session_not_found; }, std::nullopt,
         std::nullopt, "1.5"},
        {"partial telemetry",
         [](RunResult& r) {
             r.status = Status::timeout;
             // Partial telemetry needs 1.3, whereas the observed kind in the next case needs only
             // 1.2.
             r.telemetry = PartialInvocationTelemetry{.started_at = "s"};
         },
         std::nullopt, std::nullopt, "1.3"},
        {"observed telemetry", [](RunResult& r) { r.telemetry = StdoutObservedTelemetry{.tool_ms = 3}; },
         std::nullopt, std::nullopt, "1.2"},
    };
    for (const auto& c : cases) {
        // A new result for each case keeps one case's change from reaching the next.
        RunResult result;
        result.harness = "claude-code";
        result.harness_id = "claude-code";
        c.change(result);
        const HistoryRunDraft draft = draft_of(result);
        EXPECT_EQ(draft.record.error, c.error) << c.name;
        EXPECT_EQ(draft.record.work, c.work) << c.name;
        EXPECT_EQ(draft.record.schema_version, c.version) << c.name;
    }
}

TEST(HistoryRunDraftMaking, PromptAndCopiedMembers)
{
    RunResult result;
    result.harness = "codex";
    result.variant = "fast";
    result.harness_id = "codex:fast";
    result.session_id = "abc";
    result.exit_code = 3;
    // Has to run before the result gets its own prompt, since it checks the fallback to the prompt
    // of the request.
    EXPECT_EQ(draft_of(result).record.prompt, "request prompt");
    result.prompt = "own prompt";
    const HistoryRunDraft draft = draft_of(result);
    EXPECT_EQ(draft.record.prompt, "own prompt");
    EXPECT_EQ(draft.record.harness_id, "codex:fast");
    EXPECT_EQ(draft.record.variant, "fast");
    EXPECT_EQ(draft.record.session_id, "abc");
    EXPECT_EQ(draft.record.exit_code, 3);
    // Comes from the job facts in the helper; the result above never sets it.
    EXPECT_EQ(draft.record.permission_mode, PermissionMode::plan);
    // A result without events leaves the member absent, which differs from an empty list.
    EXPECT_EQ(draft.events, std::nullopt);
}

TEST(HistoryRunDraftMaking, HarnessesWithoutTurnMarkers)
{
    EXPECT_TRUE(harness_without_turn_markers("claude-code"));
    EXPECT_FALSE(harness_without_turn_markers("codex"));
    EXPECT_FALSE(harness_without_turn_markers("opencode"));
    // The lookup is case-sensitive, so only the exact id matches.
    EXPECT_FALSE(harness_without_turn_markers("Claude-Code"));
}

}  // namespace
